// The sensor simulator's state-file reader (LoadState over a state
// directory): the input is split into the files of a saved device, written
// into a directory of its own, and read back into a new board.
// Input: a byte whose bits say which files exist (bit 0 device.state, 1
// radio.state, 2 nfc_tag.bin, 3 coproc_flash.bin), then each present file
// in that order as a 16-bit little-endian length and its bytes (the last
// one takes the rest).
// Oracle: a state is read or refused with its reason; a clock read stays
// within the clock's range; never a crash, a hang or an exception escaping.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "input_reader.h"
#include "state.h"

namespace {

std::string g_dir;

void RemoveDir() {
  std::error_code ec;
  if (!g_dir.empty()) std::filesystem::remove_all(g_dir, ec);
}

const std::string& Dir() {
  if (g_dir.empty()) {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz-state-XXXXXX";
    if (!mkdtemp(pattern.data())) {
      fprintf(stderr, "fuzz: no temporary folder for the state\n");
      abort();
    }
    g_dir = pattern;
    atexit(RemoveDir);
  }
  return g_dir;
}

void Fail(const char* what, const std::string& error) {
  fprintf(stderr, "state files: %s (%s)\n", what, error.c_str());
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return -1;
  const std::string& dir = Dir();
  fuzz::InputReader in{data, size};
  const uint8_t present = in.Take<uint8_t>();
  const char* const files[] = {"device.state", "radio.state", "nfc_tag.bin", "coproc_flash.bin"};
  int last = -1;
  for (int i = 0; i < 4; ++i)
    if (present & (1u << i)) last = i;
  for (int i = 0; i < 4; ++i) {
    const std::string path = dir + "/" + files[i];
    unlink(path.c_str());
    if (!(present & (1u << i))) continue;
    const size_t len = i == last ? in.size : std::min<size_t>(in.Take<uint16_t>(), in.size);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(in.data),
                                                static_cast<std::streamsize>(len));
    in.data += len;
    in.size -= len;
  }
  sim::World world;
  sim::DeviceState state;
  bool created = false;
  std::string error;
  const bool ok = sim::LoadState(dir, &world, &state, &created, &error);
  if (!ok && error.empty()) Fail("refused without a reason", error);
  if (ok && world.now_us > sim::kClockLimitUs) Fail("a clock beyond its range was taken", error);
  return 0;
}
