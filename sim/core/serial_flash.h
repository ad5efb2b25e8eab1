// The serial NOR flash both images share: a plain 8 MiB image (flash.bin in
// the state directory), mapped into the simulator, so every change is in the
// file the moment it is made and the next start sees exactly what the chip
// holds.
//
// It keeps to the part's rules: an erase sets one 4 KiB sector (given by its
// first address) to 0xFF; programming only clears bits (new = old & data);
// nothing reaches beyond the chip. It does not forgive:
//   - Power cuts. Every erase and program that reaches the chip is counted;
//     with a cut point set, the power fails during that operation and the
//     power-cut handler ends the run. The torn operation leaves any subset of
//     its work done, drawn from the cut seed: a torn erase leaves some of its
//     bytes erased (none, all, a run of them or a scatter), a torn program
//     clears some of the bits it was to clear and never sets one.
//   - Wear. Erases are counted per sector in the wear file next to the image
//     (flash.bin.wear: 2048 little-endian u32 counts, one per sector), which
//     survives runs. With an endurance set, an erase of a sector that has
//     already been erased that many times fails: it reports failure and, as
//     a worn cell does, leaves a seed-drawn part of the sector erased and the
//     rest as it was (never the whole sector). The attempt counts as wear.
//   - Faults. The Nth read, erase or program (counted separately, from the
//     start of the run) can be made to fail without a power cut: it reports
//     failure and changes nothing; a failed read hands out junk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace sim {

enum class FlashOp : uint8_t { kRead, kErase, kProgram };

// Operations of each kind that reached the chip (failed and torn ones too).
struct FlashCounts {
  uint64_t reads = 0;
  uint64_t erases = 0;
  uint64_t programs = 0;
};

class SerialFlash {
 public:
  static constexpr uint32_t kSize = 8u * 1024 * 1024;
  static constexpr uint32_t kSectorSize = 4096;
  static constexpr uint32_t kSectors = kSize / kSectorSize;

  SerialFlash() = default;
  ~SerialFlash();
  SerialFlash(const SerialFlash&) = delete;
  SerialFlash& operator=(const SerialFlash&) = delete;

  // The image file; it is mapped (and created, erased, when missing) on
  // first use, so a start that never touches the flash costs nothing. The
  // wear file is the same path with ".wear" added.
  void SetFile(const std::string& path) { path_ = path; }
  const std::string& file() const { return path_; }
  static std::string WearFileFor(const std::string& path) { return path + ".wear"; }
  // Maps the image and the wear file now; false with *error when they cannot
  // be had or are not of their size.
  bool Open(std::string* error);

  // Each fails (false) beyond the chip or when the image cannot be mapped.
  bool Read(uint32_t address, uint8_t* out, size_t len);
  bool Program(uint32_t address, const uint8_t* data, size_t len);
  // address must be the first byte of a sector.
  bool EraseSector(uint32_t address);

  // Erases and programs that reached the chip, torn ones included.
  uint64_t operations() const { return counts_.erases + counts_.programs; }
  void set_operations(uint64_t n) { counts_.erases = n, counts_.programs = 0; }
  const FlashCounts& counts() const { return counts_; }
  void set_counts(const FlashCounts& c) { counts_ = c; }
  // The power fails during operation number n (counting from 1, as
  // operations() does); 0: never.
  void CutPowerAt(uint64_t n) { cut_at_ = n; }
  // Which part of a torn or worn operation is done.
  void SetCutSeed(uint64_t seed) { seed_ = seed; }
  // Called after the torn operation; it is expected not to return (the
  // chip has no power). If it does, the operation reports failure.
  std::function<void()> on_power_cut;
  // Told the sector of every erase that reaches the chip (tests count wear).
  std::function<void(uint32_t sector)> on_erase;

  // The operation of this kind whose count (counts()) reaches n fails, and
  // the times - 1 of that kind after it; n 0: none. One fault per kind.
  void FailAt(FlashOp op, uint64_t n, uint64_t times = 1) {
    fail_at_[static_cast<int>(op)] = n;
    fail_count_[static_cast<int>(op)] = times;
  }
  // Erases a sector takes before it wears out; 0: it never does.
  void SetEndurance(uint32_t erases) { endurance_ = erases; }
  // Erases the sector at address has had (0 beyond the chip).
  uint32_t Wear(uint32_t address);

  // The mapped image, for inspection by the simulator's tools and tests
  // (null until mapped).
  const uint8_t* data() const { return mem_; }

 private:
  static bool InRange(uint32_t address, size_t len) {
    return len <= kSize && address <= kSize - len;
  }
  // Counts the operation; true when the power fails during it.
  bool CountAndCheckCut();
  // Counts an operation of the kind for its fault; true when it is to fail.
  bool CountAndCheckFault(FlashOp op);
  void PowerCut();
  // A draw for the operation in progress (operation number and address).
  uint64_t Draw(uint32_t address, uint64_t salt) const;
  void TearErase(uint32_t address, bool never_all);
  void TearProgram(uint32_t address, const uint8_t* data, size_t len);
  std::string path_;
  uint8_t* mem_ = nullptr;
  uint32_t* wear_ = nullptr;  // kSectors counts, mapped from the wear file
  FlashCounts counts_;
  uint64_t cut_at_ = 0;
  uint64_t seed_ = 0;
  uint64_t fail_at_[3] = {0, 0, 0};
  uint64_t fail_count_[3] = {1, 1, 1};
  uint32_t endurance_ = 0;
};

}  // namespace sim
