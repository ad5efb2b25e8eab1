// What happened on the board, for people: GPIO levels as a VCD waveform and
// I2C and UART transfers as a time-stamped text log. Both files are appended
// to by every start of the firmware in a run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace sim {

// A GPIO line in the waveform, under the name of what it does.
struct TracedLine {
  int pin;
  const char* name;
};

// The waveform's signals: the lines, then "chip_awake"; with current a
// real-valued "current_ma" (the board's current in mA); with i2c an
// "i2c_transfer" line that is high while a transfer is on the bus.
struct TraceLayout {
  std::vector<TracedLine> lines;
  bool current = false;
  bool i2c = false;
};

class Trace {
 public:
  ~Trace();
  // Starts new files in dir (header of the VCD included).
  static bool Create(const std::string& dir, uint64_t t_us, const TraceLayout& layout);
  // Opens the files of dir for appending, with the layout they were made with.
  bool Open(const std::string& dir, const TraceLayout& layout);
  void Close();
  bool enabled() const { return log_ != nullptr; }

  void Gpio(uint64_t t_us, int pin, int level);
  void ChipAwake(uint64_t t_us, bool awake);
  // The board's total current from t on, in nanoamperes.
  void Current(uint64_t t_us, uint64_t na);
  // A transfer that took the bus from t for duration_us.
  void I2c(uint64_t t_us, uint8_t address, bool write, const uint8_t* data, size_t len,
           const char* status, uint64_t duration_us = 0);
  void Uart(uint64_t t_us, const char* name, const char* direction, const uint8_t* data,
            size_t len);
  void Note(uint64_t t_us, const std::string& text);

 private:
  void VcdTime(uint64_t t_us);
  void EndI2c(uint64_t before_us);
  static char VcdId(size_t index);
  FILE* log_ = nullptr;
  FILE* vcd_ = nullptr;
  TraceLayout layout_;
  uint64_t last_vcd_t_ = UINT64_MAX;
  // The end of the transfer on the bus, written once the waveform gets there
  // (other signals may change while it lasts); UINT64_MAX: none.
  uint64_t i2c_end_us_ = UINT64_MAX;
};

std::string FormatTime(uint64_t t_us);

}  // namespace sim
