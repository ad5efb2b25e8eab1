// The upgrade server on the platform's TCP server socket: its own thread
// "HTTPserver" takes one request per connection, answers it and closes the
// connection; an upload that completes stops the server and reboots the
// device into the extractor.
#include <cstdio>
#include <cstring>

#include "console_print.h"
#include "image_key.h"
#include "ota2/ota2_extract.h"
#include "ota2/ota2_image.h"
#include "ota2/ota2_installed.h"
#include "softap/http_server.h"
#include "softap/softap_server.h"

namespace {

constexpr uint16_t kHttpPort = 80;
constexpr uint8_t kServerPriority = 5;
constexpr uint32_t kServerStackSize = 10000;
constexpr uint32_t kRebootDelayMs = 2000;
// A connection that sends nothing for this long is closed, so that an idle
// client cannot hold the only server thread.
constexpr uint32_t kReceiveTimeoutMs = 5000;
// Pause after a failed accept, so that a broken socket does not spin.
constexpr uint32_t kAcceptRetryMs = 100;

struct Server {
  TcpSocket socket;
  Thread thread;
  HttpRequest request;
  UpgradeState upgrade;
  DeviceInfo device;
  bool quit;
  bool reboot;
};
Server g_server;

int32_t StoreWrite(void*, const uint8_t* data, uint32_t offset, uint32_t len,
                   const char** reason) {
  return ota2_write_download(data, offset, len, reason);
}
int32_t StoreFinish(void*, const char** reason) {
  return ota2_finish_staged(STATUS_EXTRACT_ON_BOOT, reason);
}
int32_t StoreRequestExtraction(void*) {
  BootRecord record{};
  if (ota2_read_boot_record(&record) != RESULT_OK) return RESULT_ERROR;
  record.boot_type = BOOT_EXTRACT_STAGED;
  return ota2_write_boot_record(record);
}
void StoreSelectExtractor(void*) { platform_set_boot_app(kBootSlotExtractor, false); }
void StorePrint(void*, const char* text) { console_printf("%s", text); }

const UpgradeStore kStore{nullptr, StoreWrite, StoreFinish, StoreRequestExtraction,
                          StoreSelectExtractor, StorePrint};

void StreamWrite(void* ctx, const uint8_t* data, uint32_t len) {
  platform_tcp_stream_write(static_cast<TcpStream*>(ctx), data, len);
}

// Frees every packet the request holds and forgets the request, whatever
// became of it, so that the next connection starts clean.
void EndRequest(HttpRequest* req) {
  for (uint8_t i = 0; i < req->packet_count; ++i) {
    platform_tcp_packet_free(static_cast<TcpPacket*>(req->packets[i]));
  }
  http_request_clear(req);
}

void Answer(Server& s) {
  TcpStream stream{};
  if (platform_tcp_stream_init(&stream, &s.socket) != RESULT_OK) return;
  HttpOut out{&stream, StreamWrite};
  if (http_dispatch(s.request, out, &s.upgrade, kStore, s.device)) {
    s.reboot = true;
    s.quit = true;
  }
  platform_tcp_stream_flush(&stream);
  platform_tcp_stream_deinit(&stream);
}

// One connection: packets until the request is complete (or cannot be),
// the answer, then the connection is closed.
void ServeConnection(Server& s) {
  HttpRequest& req = s.request;
  http_request_clear(&req);
  for (;;) {
    TcpPacket* packet = nullptr;
    if (platform_tcp_receive(&s.socket, &packet, kReceiveTimeoutMs) != RESULT_OK) break;
    uint8_t* data = nullptr;
    uint16_t len = 0;
    uint16_t total = 0;
    const uint8_t held = req.packet_count;
    const bool whole = platform_tcp_packet_data(packet, 0, &data, &len, &total) == RESULT_OK &&
                       len == total;
    const HttpStep step =
        whole ? http_request_add_packet(&req, packet, data, len) : HttpStep::kClose;
    if (req.packet_count == held) platform_tcp_packet_free(packet);  // not taken
    if (step == HttpStep::kNeedMore) continue;
    if (step == HttpStep::kDispatch) Answer(s);
    break;
  }
  EndRequest(&req);
  platform_tcp_disconnect(&s.socket);
}

void ServerThread(uint32_t) {
  Server& s = g_server;
  s.reboot = false;
  while (!s.quit) {
    if (platform_tcp_accept(&s.socket, kWaitForever) != RESULT_OK) {
      platform_sleep_ms(kAcceptRetryMs);
      continue;
    }
    ServeConnection(s);
  }
  platform_tcp_delete(&s.socket);
  if (s.reboot) {
    platform_sleep_ms(kRebootDelayMs);
    platform_reboot();
  }
}

// The software version of an image of this type, if its header is one (and,
// with extracted_only, of an image that was extracted).
bool ImageVersion(uint32_t type, bool extracted_only, DeviceInfo* out) {
  Ota2ImageHeader h{};
  if (ota2_read_ota2_header(type, &h) != RESULT_OK || h.ota_version != kOta2Version ||
      memcmp(h.magic_string, kOta2Magic, sizeof kOta2Magic) != 0) {
    return false;
  }
  if (extracted_only && h.status != STATUS_EXTRACTED) return false;
  out->has_version = true;
  out->software_major = h.software_major;
  out->software_minor = h.software_minor;
  return true;
}

}  // namespace

void softap_describe_device(const uint8_t* record, DeviceInfo* out) {
  *out = DeviceInfo{};
  static_assert(sizeof kOta2Platform <= sizeof out->platform);
  memcpy(out->platform, kOta2Platform, sizeof kOta2Platform);
  const uint32_t len = record[0] < kDeviceTextMax ? record[0] : kDeviceTextMax;
  memcpy(out->ssid, record + 1, len);
  if (build::kImageKeyPemLen > 0) {
    snprintf(out->image_key, sizeof out->image_key, "%s", build::kImageKeyFingerprint);
  }
  // The installed-version record when it holds one. A record that says
  // unknown, or that cannot be read, gives no version: the headers would
  // name an image that may not be the one in place. A device that has not
  // extracted anything since it keeps the record is described by the
  // headers: the staged image once extracted, else the factory image.
  InstalledVersion installed{};
  if (ota2_installed_read(&installed) != RESULT_OK) return;
  if (installed.state == InstalledState::kKnown) {
    out->has_version = true;
    out->software_major = installed.major;
    out->software_minor = installed.minor;
    return;
  }
  if (installed.state == InstalledState::kUnknown) return;
  if (!ImageVersion(OTA2_IMAGE_TYPE_STAGED, true, out)) {
    (void)ImageVersion(OTA2_IMAGE_TYPE_FACTORY, false, out);
  }
}

const UpgradeStore& softap_upgrade_store() { return kStore; }

bool softap_record_protected(const uint8_t* record) {
  const uint32_t security = static_cast<uint32_t>(record[kApRecordSecurityAt]) |
                            static_cast<uint32_t>(record[kApRecordSecurityAt + 1]) << 8 |
                            static_cast<uint32_t>(record[kApRecordSecurityAt + 2]) << 16 |
                            static_cast<uint32_t>(record[kApRecordSecurityAt + 3]) << 24;
  const uint8_t len = record[kApRecordPassphraseLenAt];
  return security == kApSecurityWpa2 && len >= kApPassphraseMin && len <= kApPassphraseMax;
}

ExtractorResult softap_server_start(NetInterface interface) {
  uint8_t record[kApRecordSize];
  if (platform_dct_read(kDctSectionWifi, kApRecordOffset, record, sizeof record) != RESULT_OK ||
      !softap_record_protected(record)) {
    console_printf("SoftAP refused: the access point has no WPA2 passphrase\r\n");
    return RESULT_ERROR;
  }
  Server& s = g_server;
  s = Server{};
  // Read now: an upload overwrites the staged image's header.
  softap_describe_device(record, &s.device);
  const ExtractorResult created = platform_tcp_server_create(&s.socket, interface);
  if (created != RESULT_OK) return created;
  if (platform_tcp_listen(&s.socket, kHttpPort) != RESULT_OK) {
    platform_tcp_delete(&s.socket);
    return RESULT_ERROR;
  }
  return platform_thread_create(&s.thread, kServerPriority, "HTTPserver", ServerThread,
                                kServerStackSize, 0);
}
