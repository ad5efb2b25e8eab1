// The SoftAP upgrade server: a web page on the soft-AP interface through
// which an update image is uploaded into the staging area.
#pragma once

#include "platform/platform.h"
#include "softap/http_server.h"

// The soft-AP record the platform starts the access point from (DCT section
// 4, offset 0x260, 112 bytes): the SSID as a length byte and up to 32 bytes,
// the security (u32, little-endian: 0 open, 1 WPA2 personal), the channel,
// and the passphrase as a length byte and up to 64 bytes.
constexpr uint32_t kApRecordOffset = 0x260;
constexpr uint32_t kApRecordSize = 112;
constexpr uint32_t kApRecordSecurityAt = 36;
constexpr uint32_t kApRecordChannelAt = 40;
constexpr uint32_t kApRecordPassphraseLenAt = 41;
constexpr uint32_t kApRecordPassphraseAt = 42;
constexpr uint32_t kApSecurityOpen = 0;
constexpr uint32_t kApSecurityWpa2 = 1;
constexpr uint32_t kApPassphraseMin = 8;
constexpr uint32_t kApPassphraseMax = 64;

// Whether an access point started from the record admits only clients that
// know its passphrase. Anyone who joins the access point can upload an
// image, so the server serves only such an access point.
bool softap_record_protected(const uint8_t* record);

// The device as the upgrade page shows it: the platform, the access point's
// name from the record (a length byte and up to 32 bytes) and the version of
// the application in place: the staged image's once it was extracted,
// otherwise the factory image's, otherwise none.
void softap_describe_device(const uint8_t* record, DeviceInfo* out);

// What the upgrade handler writes to: the staging area and the boot record.
const UpgradeStore& softap_upgrade_store();

// Starts the server on the interface; RESULT_OK once its thread runs. It
// refuses (RESULT_ERROR) when the access point is open.
ExtractorResult softap_server_start(NetInterface interface);
