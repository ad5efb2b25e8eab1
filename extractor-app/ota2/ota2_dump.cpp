#include "ota2/ota2_dump.h"

#include <cstring>

#include "ota2/ota2_log.h"

namespace {

const char* StatusDumpText(uint8_t status) {
  switch (status) {
    case STATUS_DOWNLOADING: return "            status: %d (download in progress)\r\n";
    case STATUS_DOWNLOAD_FAILED: return "            status: %d (download FAILED)\r\n";
    case STATUS_DOWNLOAD_COMPLETE: return "            status: %d (download complete)\r\n";
    case STATUS_VALID: return "            status: %d (valid)\r\n";
    case STATUS_EXTRACT_ON_BOOT: return "            status: %d (extract on boot)\r\n";
    case STATUS_EXTRACTED: return "            status: %d (extracted!)\r\n";
    default: return "            status: %d (invalid)\r\n";
  }
}

}  // namespace

void ota2_dump_header(const Ota2ImageHeader& h, const char* title) {
  char platform[sizeof(h.platform) + 1];
  memcpy(platform, h.platform, sizeof(h.platform));
  platform[sizeof(h.platform)] = '\0';
  const char* m = h.magic_string;
  ota2_log(kOta2LogDebug, "OTA header Information: %s\r\n", title);
  ota2_log(kOta2LogDebug, "       ota_version: %d\r\n", h.ota_version);
  ota2_log(kOta2LogDebug, "    software_major: %d\r\n", h.software_major);
  ota2_log(kOta2LogDebug, "    software_minor: %d\r\n", h.software_minor);
  ota2_log(kOta2LogDebug, "          platform: %s\r\n", platform);
  ota2_log(kOta2LogDebug, StatusDumpText(static_cast<uint8_t>(h.status)), h.status & 0xFF);
  ota2_log(kOta2LogDebug, "    bytes_received: %ld\r\n", static_cast<long>(h.bytes_received));
  ota2_log(kOta2LogDebug, "        header_crc: 0x%lx\r\n", static_cast<unsigned long>(h.header_crc));
  ota2_log(kOta2LogDebug, "      magic_string: %c%c%c%c%c%c%c%c\r\n", m[0], m[1], m[2], m[3], m[4],
           m[5], m[6], m[7]);
  ota2_log(kOta2LogDebug, "         sign_type: %d\r\n", h.sign_type);
  ota2_log(kOta2LogDebug, "  secure_signature: TODO \r\n");
  ota2_log(kOta2LogDebug, "        image_size: %ld\r\n", static_cast<long>(h.image_size));
  ota2_log(kOta2LogDebug, "   component_count: %d\r\n", h.component_count);
  ota2_log(kOta2LogDebug, " data start offset: %ld\r\n", static_cast<long>(h.data_start));
}

void ota2_dump_component(const Ota2ComponentHeader& c) {
  char name[sizeof(c.name) + 1];
  memcpy(name, c.name, sizeof(c.name));
  name[sizeof(c.name)] = '\0';
  ota2_log(kOta2LogDebug, "          name: %s\r\n", name);
  ota2_log(kOta2LogDebug, "          type: %d\r\n", c.type);
  ota2_log(kOta2LogDebug, "          comp: %d\r\n", c.comp);
  ota2_log(kOta2LogDebug, "           crc: 0x%08lx\r\n", static_cast<unsigned long>(c.crc));
  ota2_log(kOta2LogDebug, "      src_size: %8ld 0x%lx\r\n", static_cast<long>(c.src_size),
           static_cast<unsigned long>(c.src_size));
  ota2_log(kOta2LogDebug, "       src_off: %8ld 0x%lx\r\n", static_cast<long>(c.src_off),
           static_cast<unsigned long>(c.src_off));
  ota2_log(kOta2LogDebug, "      dst_size: %8ld 0x%lx\r\n", static_cast<long>(c.dst_size),
           static_cast<unsigned long>(c.dst_size));
  ota2_log(kOta2LogDebug, "          dest: %8ld 0x%lx\r\n", static_cast<long>(c.dest),
           static_cast<unsigned long>(c.dest));
}
