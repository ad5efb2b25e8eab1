#include "serial_flash.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim {

SerialFlash::~SerialFlash() {
  if (mem_) munmap(mem_, kSize);
}

bool SerialFlash::Open(std::string* error) {
  if (mem_) return true;
  auto fail = [&](const std::string& what) {
    if (error) *error = path_ + ": " + what + (errno ? std::string(": ") + strerror(errno) : "");
    return false;
  };
  if (path_.empty()) return fail("no flash image file");
  errno = 0;
  const int fd = open(path_.c_str(), O_RDWR | O_CREAT, 0644);
  if (fd < 0) return fail("cannot open the flash image");
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return fail("cannot read the flash image");
  }
  const bool fresh = st.st_size == 0;
  if (fresh && ftruncate(fd, kSize) != 0) {
    close(fd);
    return fail("cannot size the flash image");
  }
  if (!fresh && st.st_size != static_cast<off_t>(kSize)) {
    close(fd);
    errno = 0;
    return fail("not an 8 MiB flash image (" + std::to_string(st.st_size) + " bytes)");
  }
  void* p = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return fail("cannot map the flash image");
  mem_ = static_cast<uint8_t*>(p);
  if (fresh) memset(mem_, 0xFF, kSize);  // a new chip comes erased
  return true;
}

bool SerialFlash::Read(uint32_t address, uint8_t* out, size_t len) {
  if (!InRange(address, len) || !Open(nullptr)) return false;
  memcpy(out, mem_ + address, len);
  return true;
}

bool SerialFlash::CountAndCheckCut() {
  ++operations_;
  return cut_at_ != 0 && operations_ == cut_at_;
}

void SerialFlash::PowerCut() {
  if (on_power_cut) on_power_cut();
}

bool SerialFlash::Program(uint32_t address, const uint8_t* data, size_t len) {
  if (!InRange(address, len) || !Open(nullptr)) return false;
  const bool cut = CountAndCheckCut();
  const size_t n = cut ? len / 2 : len;
  for (size_t i = 0; i < n; ++i) mem_[address + i] &= data[i];
  if (cut) {
    PowerCut();
    return false;
  }
  return true;
}

bool SerialFlash::EraseSector(uint32_t address) {
  if (address % kSectorSize != 0 || !InRange(address, kSectorSize) || !Open(nullptr)) return false;
  const bool cut = CountAndCheckCut();
  if (on_erase) on_erase(address);
  memset(mem_ + address, 0xFF, cut ? kSectorSize / 2 : kSectorSize);
  if (cut) {
    PowerCut();
    return false;
  }
  return true;
}

}  // namespace sim
