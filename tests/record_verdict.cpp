// The device's verdict on network records and tag images, for comparing a
// host tool's with it: the firmware's own checks on the simulated board.
//
//   record_verdict KEY IV FILE...
//
// A 2048-byte file is a tag image, judged as a download of it is
// (WriteNfcImage, with the image's own key material); any other file is a
// record, judged as a downloaded record or a service-link file is
// (CheckRecord) on a tag that holds KEY (64 hex digits) and IV (32). One
// line per file: "FILE accepted" or "FILE refused: REASON".
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "i2c_if.h"
#include "sensor_board.h"
#include "wifi_if.h"

namespace {

bool Hex(const char* text, uint8_t* out, size_t n) {
  if (strlen(text) != 2 * n) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned v = 0;
    if (sscanf(text + 2 * i, "%2x", &v) != 1) return false;
    out[i] = static_cast<uint8_t>(v);
  }
  return true;
}

// The reason of the refusal: the last error line's text after its prefix.
std::string Reason(const std::string& console) {
  const size_t at = console.rfind("ERROR: ");
  if (at == std::string::npos) return "no reason logged";
  std::string line = console.substr(at, console.find('\r', at) - at);
  const size_t colon = line.find(":: ");
  if (colon != std::string::npos) line = line.substr(colon + 3);
  const size_t reason = line.find("): ");
  return reason == std::string::npos ? line : line.substr(reason + 3);
}

}  // namespace

int main(int argc, char** argv) {
  uint8_t key[32];
  uint8_t iv[16];
  if (argc < 3 || !Hex(argv[1], key, sizeof(key)) || !Hex(argv[2], iv, sizeof(iv))) {
    fprintf(stderr, "record_verdict: usage: record_verdict KEY IV FILE...\n");
    return 2;
  }
  sim::World& world = fuzz::SensorBoard();
  for (int i = 3; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      fprintf(stderr, "record_verdict: %s: cannot be read\n", argv[i]);
      return 3;
    }
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    fuzz::SensorBoard();  // a clean console and bus log
    memcpy(&world.tag.mem[65 * 16], key, sizeof(key));
    memcpy(&world.tag.mem[67 * 16], iv, sizeof(iv));
    world.Advance(10 * sim::kUsPerMs);  // the tag's write time of the file before
    int32_t rc;
    if (data.size() == i2c::kNfcImageSize) {
      rc = WriteNfcImage(data.data());
    } else {
      rc = CheckRecord(data.data(), static_cast<uint32_t>(data.size()));
    }
    if (rc == 0) {
      printf("%s accepted\n", argv[i]);
    } else {
      printf("%s refused: %s\n", argv[i], Reason(world.console_log).c_str());
    }
  }
  return 0;
}
