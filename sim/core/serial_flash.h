// The serial NOR flash both images share: a plain 8 MiB image (flash.bin in
// the state directory), mapped into the simulator, so every change is in the
// file the moment it is made and the next start sees exactly what the chip
// holds.
//
// It keeps to the part's rules: an erase sets one 4 KiB sector (given by its
// first address) to 0xFF; programming only clears bits (new = old & data);
// nothing reaches beyond the chip. Every erase and program that reaches the
// chip is counted; with a cut point set, the power fails during that
// operation: it is torn (an erase leaves the first half of its sector erased
// and the rest as it was, a program leaves the first half of its bytes
// programmed) and the power-cut handler ends the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace sim {

class SerialFlash {
 public:
  static constexpr uint32_t kSize = 8u * 1024 * 1024;
  static constexpr uint32_t kSectorSize = 4096;

  SerialFlash() = default;
  ~SerialFlash();
  SerialFlash(const SerialFlash&) = delete;
  SerialFlash& operator=(const SerialFlash&) = delete;

  // The image file; it is mapped (and created, erased, when missing) on
  // first use, so a start that never touches the flash costs nothing.
  void SetFile(const std::string& path) { path_ = path; }
  const std::string& file() const { return path_; }
  // Maps the image now; false with *error when it cannot be had or is not
  // an 8 MiB image.
  bool Open(std::string* error);

  // Each fails (false) beyond the chip or when the image cannot be mapped.
  bool Read(uint32_t address, uint8_t* out, size_t len);
  bool Program(uint32_t address, const uint8_t* data, size_t len);
  // address must be the first byte of a sector.
  bool EraseSector(uint32_t address);

  // Erases and programs that reached the chip, torn ones included.
  uint64_t operations() const { return operations_; }
  void set_operations(uint64_t n) { operations_ = n; }
  // The power fails during operation number n (counting from 1, as
  // operations() does); 0: never.
  void CutPowerAt(uint64_t n) { cut_at_ = n; }
  // Called after the torn operation; it is expected not to return (the
  // chip has no power). If it does, the operation reports failure.
  std::function<void()> on_power_cut;
  // Told the sector of every erase that reaches the chip (tests count wear).
  std::function<void(uint32_t sector)> on_erase;

  // The mapped image, for inspection by the simulator's tools and tests
  // (null until mapped).
  const uint8_t* data() const { return mem_; }

 private:
  static bool InRange(uint32_t address, size_t len) {
    return len <= kSize && address <= kSize - len;
  }
  // Counts the operation; true when the power fails during it.
  bool CountAndCheckCut();
  void PowerCut();
  std::string path_;
  uint8_t* mem_ = nullptr;
  uint64_t operations_ = 0;
  uint64_t cut_at_ = 0;
};

}  // namespace sim
