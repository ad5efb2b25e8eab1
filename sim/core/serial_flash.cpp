/*
 * Emulates a NOR flash chip on two memory-mapped files, the image and a count of erases per
 * sector. Read, Program and EraseSector start alike: check the range, map the files through Open
 * on first use, then count the operation and see whether it is to fail. Program and EraseSector go
 * on to check the cut point, and either tear the operation and call the power-cut handler or carry
 * it out. Damage and junk are drawn from the seed, the operation count, the address and a salt, so
 * a repeated run gives the same result.
 */
#include "serial_flash.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim {

namespace {

constexpr size_t kWearBytes = SerialFlash::kSectors * sizeof(uint32_t);

// A fixed mix with no state of its own: equal inputs give equal outputs, which makes torn
// operations repeatable.
uint64_t SplitMix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// A stream of draws from one starting value.
struct Draws {
  uint64_t state;
  uint64_t Next() { return state = SplitMix(state); }
  // n is a divisor and must not be 0; Pick guards its calls against an empty length.
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(Next() % n); }
};

// Which units (bytes of an erase, bits of a program byte by byte) of a torn
// operation are done: none, all, a run, or a scatter of some density.
struct TearShape {
  enum Kind : uint8_t { kNone, kAll, kRun, kScatter } kind;
  size_t run_begin, run_end;
  int density;  // scatter: 0 a quarter, 1 a half, 2 three quarters of the units
  static TearShape Pick(Draws& d, size_t len, bool allow_all) {
    TearShape s{};
    s.kind = static_cast<Kind>(d.Below(4));
    if (s.kind == kAll && !allow_all) s.kind = kNone;
    s.run_begin = len ? d.Below(static_cast<uint32_t>(len)) : 0;
    // The run has at least one unit and stays inside the data: with len 4096 and a start of 100,
    // its length is 1 to 3996, so it ends at 4096 at the latest.
    s.run_end = s.run_begin + (len ? d.Below(static_cast<uint32_t>(len - s.run_begin)) + 1 : 0);
    // A run over the whole length would be a complete erase, so it gives up its last byte.
    if (!allow_all && s.run_begin == 0 && s.run_end == len && len) --s.run_end;
    s.density = static_cast<int>(d.Below(3));
    return s;
  }
  // The units of byte i that are done (bit mask).
  uint8_t Mask(Draws& d, size_t i) const {
    switch (kind) {
      case kNone: return 0;
      case kAll: return 0xFF;
      case kRun: return i >= run_begin && i < run_end ? 0xFF : 0;
      case kScatter: break;
    }
    // A bit is set in a or b half the time, so in both a quarter and in either three quarters of
    // the time.
    const uint8_t a = static_cast<uint8_t>(d.Next()), b = static_cast<uint8_t>(d.Next() >> 8);
    return density == 0 ? (a & b) : density == 1 ? a : (a | b);
  }
};

// Maps a file of the given size read-write, creating it (zero-filled) when
// missing or empty; *fresh tells whether it was. On failure *what says why
// (kind: "flash image", "wear record").
uint8_t* MapFile(const std::string& path, size_t size, const char* kind, bool* fresh,
                 std::string* what) {
  errno = 0;
  const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
  if (fd < 0) {
    *what = std::string("cannot open the ") + kind;
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    *what = std::string("cannot read the ") + kind;
    return nullptr;
  }
  *fresh = st.st_size == 0;
  if (*fresh && ftruncate(fd, static_cast<off_t>(size)) != 0) {
    close(fd);
    *what = std::string("cannot size the ") + kind;
    return nullptr;
  }
  if (!*fresh && st.st_size != static_cast<off_t>(size)) {
    close(fd);
    // A wrong size is not a system error; with errno at 0, Open adds no strerror text to the
    // message.
    errno = 0;
    *what = "not " + std::string(size == SerialFlash::kSize ? "an 8 MiB " : "a ") + kind + " (" +
            std::to_string(st.st_size) + " bytes)";
    return nullptr;
  }
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // The mapping outlives its descriptor.
  close(fd);
  if (p == MAP_FAILED) {
    *what = std::string("cannot map the ") + kind;
    return nullptr;
  }
  return static_cast<uint8_t*>(p);
}

}  // namespace

SerialFlash::~SerialFlash() {
  if (mem_) munmap(mem_, kSize);
  if (wear_) munmap(wear_, kWearBytes);
}

bool SerialFlash::Open(std::string* error) {
  if (mem_ && wear_) return true;
  auto fail = [&](const std::string& what) {
    if (error) *error = what + (errno ? std::string(": ") + strerror(errno) : "");
    return false;
  };
  if (path_.empty()) return fail("no flash image file");
  std::string what;
  bool fresh = false;
  // After a failure on the wear file alone, the next call finds the image still mapped and must
  // not map it twice.
  if (!mem_) {
    mem_ = MapFile(path_, kSize, "flash image", &fresh, &what);
    if (!mem_) return fail(path_ + ": " + what);
    if (fresh) memset(mem_, 0xFF, kSize);  // a new chip comes erased
  }
  const std::string wear_path = WearFileFor(path_);
  // A new wear file is zero-filled, which already means no erases, so it needs no filling as the
  // image does.
  wear_ = reinterpret_cast<uint32_t*>(MapFile(wear_path, kWearBytes, "wear record", &fresh, &what));
  if (!wear_) return fail(wear_path + ": " + what);
  return true;
}

uint64_t SerialFlash::Draw(uint32_t address, uint64_t salt) const {
  return SplitMix(SplitMix(seed_ ^ SplitMix(operations() + (salt << 48))) ^ address);
}

bool SerialFlash::CountAndCheckFault(FlashOp op) {
  uint64_t& n = op == FlashOp::kRead    ? counts_.reads
                : op == FlashOp::kErase ? counts_.erases
                                        : counts_.programs;
  ++n;
  const uint64_t at = fail_at_[static_cast<int>(op)];
  // With FailAt(op, 3, 2), counts 3 and 4 fail and 5 succeeds. Subtracting, rather than adding the
  // two limits, cannot overflow for a huge number of times.
  return at != 0 && n >= at && n - at < fail_count_[static_cast<int>(op)];
}

bool SerialFlash::Read(uint32_t address, uint8_t* out, size_t len) {
  if (!InRange(address, len) || !Open(nullptr)) return false;
  if (CountAndCheckFault(FlashOp::kRead)) {
    Draws d{Draw(address, 1)};
    for (size_t i = 0; i < len; ++i) out[i] = static_cast<uint8_t>(d.Next());
    return false;
  }
  memcpy(out, mem_ + address, len);
  return true;
}

// Compares only: CountAndCheckFault has already raised the count, so it must run first.
bool SerialFlash::CountAndCheckCut() { return cut_at_ != 0 && operations() == cut_at_; }

void SerialFlash::PowerCut() {
  if (on_power_cut) on_power_cut();
}

void SerialFlash::TearProgram(uint32_t address, const uint8_t* data, size_t len) {
  Draws d{Draw(address, 2)};
  const TearShape shape = TearShape::Pick(d, len, true);
  // Clears only bits that are 0 in data and set in the mask: old 0xFF, data 0x0F and mask 0x33
  // give 0xCF.
  for (size_t i = 0; i < len; ++i) mem_[address + i] &= ~(~data[i] & shape.Mask(d, i));
}

void SerialFlash::TearErase(uint32_t address, bool never_all) {
  Draws d{Draw(address, 3)};
  const TearShape shape = TearShape::Pick(d, kSectorSize, !never_all);
  for (size_t i = 0; i < kSectorSize; ++i) {
    // A byte is erased whole or left alone, so one bit of its mask decides.
    if (shape.Mask(d, i) & 1) mem_[address + i] = 0xFF;
  }
}

bool SerialFlash::Program(uint32_t address, const uint8_t* data, size_t len) {
  if (!InRange(address, len) || !Open(nullptr)) return false;
  if (CountAndCheckFault(FlashOp::kProgram)) return false;
  if (CountAndCheckCut()) {
    TearProgram(address, data, len);
    PowerCut();
    return false;
  }
  for (size_t i = 0; i < len; ++i) mem_[address + i] &= data[i];
  return true;
}

uint32_t SerialFlash::Wear(uint32_t address) {
  if (address >= kSize || !Open(nullptr)) return 0;
  return wear_[address / kSectorSize];
}

bool SerialFlash::EraseSector(uint32_t address) {
  if (address % kSectorSize != 0 || !InRange(address, kSectorSize) || !Open(nullptr)) return false;
  if (CountAndCheckFault(FlashOp::kErase)) return false;
  if (on_erase) on_erase(address);
  uint32_t& wear = wear_[address / kSectorSize];
  // Judged before this attempt is counted: with an endurance of 3, the erases that find 0, 1 and 2
  // work and the fourth fails.
  const bool worn = endurance_ != 0 && wear >= endurance_;
  // Stops at the maximum, as wrapping to 0 would make the sector new again.
  if (wear != UINT32_MAX) ++wear;
  if (CountAndCheckCut()) {
    TearErase(address, worn);
    PowerCut();
    return false;
  }
  if (worn) {
    TearErase(address, true);
    return false;
  }
  memset(mem_ + address, 0xFF, kSectorSize);
  return true;
}

}  // namespace sim
