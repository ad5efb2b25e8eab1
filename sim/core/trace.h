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
// "i2c_transfer" line that is high while a transfer is on the bus, and what
// the transfer carries: "i2c_address" (7 bits) and "i2c_write" from its
// start, "i2c_register" (a write's first byte) and "i2c_byte" (each byte in
// turn, one slot of the transfer's time each; x between transfers); with
// wakes an integer "wake", the number of the firmware's start; with console
// an integer "console_line" that counts the console lines of the start, each
// with a comment holding its text.
struct TraceLayout {
  std::vector<TracedLine> lines;
  bool current = false;
  bool i2c = false;
  bool wakes = false;
  bool console = false;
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
  // The firmware's start number n, from t on.
  void Wake(uint64_t t_us, int n);

 private:
  void VcdTime(uint64_t t_us);
  // Writes the changes due up to before_us.
  void Flush(uint64_t before_us);
  void Later(uint64_t t_us, std::string change);
  void ConsoleLine(uint64_t t_us);
  static char VcdId(size_t index);
  FILE* log_ = nullptr;
  FILE* vcd_ = nullptr;
  TraceLayout layout_;
  uint64_t last_vcd_t_ = UINT64_MAX;
  // Changes of a transfer on the bus that lie ahead, in time order: written
  // once the waveform gets there (other signals may change while it lasts).
  std::vector<std::pair<uint64_t, std::string>> pending_;
  // The console line being printed, and the lines so far.
  std::string line_;
  uint32_t console_lines_ = 0;
};

std::string FormatTime(uint64_t t_us);

}  // namespace sim
