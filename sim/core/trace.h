// What happened on the board, for people: GPIO levels as a VCD waveform and
// I2C and UART transfers as a time-stamped text log. Both files are appended
// to by every start of the firmware in a run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace sim {

class Trace {
 public:
  ~Trace();
  // Starts new files in dir (header of the VCD included); with_current adds
  // a real-valued channel of the board's current in mA.
  static bool Create(const std::string& dir, uint64_t t_us, const std::vector<int>& pins,
                     bool with_current = false);
  // Opens the files of dir for appending.
  bool Open(const std::string& dir, const std::vector<int>& pins);
  void Close();
  bool enabled() const { return log_ != nullptr; }

  void Gpio(uint64_t t_us, int pin, int level);
  void ChipAwake(uint64_t t_us, bool awake);
  // The board's total current from t on, in nanoamperes.
  void Current(uint64_t t_us, uint64_t na);
  void I2c(uint64_t t_us, uint8_t address, bool write, const uint8_t* data, size_t len,
           const char* status);
  void Uart(uint64_t t_us, const char* name, const char* direction, const uint8_t* data,
            size_t len);
  void Note(uint64_t t_us, const std::string& text);

 private:
  void VcdTime(uint64_t t_us);
  static char VcdId(size_t index);
  FILE* log_ = nullptr;
  FILE* vcd_ = nullptr;
  std::vector<int> pins_;
  uint64_t last_vcd_t_ = UINT64_MAX;
};

std::string FormatTime(uint64_t t_us);

}  // namespace sim
