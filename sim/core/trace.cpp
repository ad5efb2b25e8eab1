/*
 * Writes what happens on the board to two files, a text log and a VCD waveform. Create makes both
 * and writes the header with the starting values; Open then appends to them, and its layout must
 * match, because signals are told apart only by an identifier computed from it. An event writes
 * its log line at once, while its waveform changes go through VcdTime, which keeps the times in
 * order. Changes that lie ahead, as within an I2C transfer, wait in a sorted queue until a later
 * event or Close writes them.
 */
#include "trace.h"

#include <cinttypes>
#include <cstddef>
#include <string_view>

namespace sim {

namespace {
constexpr char kLogName[] = "/trace.log";
constexpr char kVcdName[] = "/trace.vcd";
constexpr size_t kConsoleLineMax = 200;  // of a console line's text in the waveform

// Keeps an entry on one log line whatever the bytes are: a newline becomes \n and 0x1B becomes
// \x1b. Backslashes are doubled, so a sent backslash can be told from an escape.
void Escaped(FILE* f, const uint8_t* data, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    const uint8_t c = data[i];
    if (c == '\n') fputs("\\n", f);
    else if (c == '\r') fputs("\\r", f);
    else if (c == '\t') fputs("\\t", f);
    else if (c == '\\') fputs("\\\\", f);
    else if (c >= 0x20 && c < 0x7F) fputc(c, f);
    else fprintf(f, "\\x%02x", c);
  }
}
}  // namespace

// Prints microseconds as seconds with six decimals: 1234567 gives 1.234567.
std::string FormatTime(uint64_t t_us) {
  char buf[40];
  snprintf(buf, sizeof(buf), "%" PRIu64 ".%06" PRIu64, t_us / 1000000, t_us % 1000000);
  return buf;
}

Trace::~Trace() { Close(); }

// VCD identifiers are printable characters, from '!' at index 0 to '~' at 93. The last signal
// stands 8 places after the lines, so a layout can hold at most 85 lines.
char Trace::VcdId(size_t index) { return static_cast<char>('!' + index); }

namespace {
// Where the signals after the lines stand among the identifiers.
size_t AwakeIndex(const TraceLayout& l) { return l.lines.size(); }
// Each signal keeps its place even when the layout leaves others out, so turning one on or off
// does not shift the identifiers after it.
size_t CurrentIndex(const TraceLayout& l) { return l.lines.size() + 1; }
size_t I2cIndex(const TraceLayout& l) { return l.lines.size() + 2; }
size_t I2cAddressIndex(const TraceLayout& l) { return l.lines.size() + 3; }
size_t I2cWriteIndex(const TraceLayout& l) { return l.lines.size() + 4; }
size_t I2cRegisterIndex(const TraceLayout& l) { return l.lines.size() + 5; }
size_t I2cByteIndex(const TraceLayout& l) { return l.lines.size() + 6; }
size_t WakeIndex(const TraceLayout& l) { return l.lines.size() + 7; }
size_t ConsoleIndex(const TraceLayout& l) { return l.lines.size() + 8; }

// A vector value change: "b" and the bits of value, most significant first.
std::string Bits(uint32_t value, int width, char id) {
  std::string out = "b";
  for (int bit = width - 1; bit >= 0; --bit) out += ((value >> bit) & 1) ? '1' : '0';
  return out + " " + id + "\n";
}
std::string Unknown(char id) { return std::string("bx ") + id + "\n"; }
}  // namespace

// Opening with "w" empties the files of an earlier run, so this belongs at the start of a run and
// not at each start of the firmware.
bool Trace::Create(const std::string& dir, uint64_t t_us, const TraceLayout& layout) {
  FILE* log = fopen((dir + kLogName).c_str(), "w");
  FILE* vcd = fopen((dir + kVcdName).c_str(), "w");
  if (!log || !vcd) {
    if (log) fclose(log);
    if (vcd) fclose(vcd);
    return false;
  }
  fprintf(log, "# time [s]  what\n");
  fclose(log);
  fprintf(vcd, "$comment presence detector board lines $end\n$timescale 1 us $end\n");
  fprintf(vcd, "$scope module board $end\n");
  const std::vector<TracedLine>& lines = layout.lines;
  for (size_t i = 0; i < lines.size(); ++i) {
    fprintf(vcd, "$comment %s is GPIO %d $end\n", lines[i].name, lines[i].pin);
    fprintf(vcd, "$var wire 1 %c %s $end\n", VcdId(i), lines[i].name);
  }
  fprintf(vcd, "$var wire 1 %c chip_awake $end\n", VcdId(AwakeIndex(layout)));
  if (layout.current)
    fprintf(vcd, "$var real 64 %c current_ma $end\n", VcdId(CurrentIndex(layout)));
  if (layout.i2c) {
    fprintf(vcd, "$var wire 1 %c i2c_transfer $end\n", VcdId(I2cIndex(layout)));
    fprintf(vcd, "$var wire 7 %c i2c_address $end\n", VcdId(I2cAddressIndex(layout)));
    fprintf(vcd, "$var wire 1 %c i2c_write $end\n", VcdId(I2cWriteIndex(layout)));
    fprintf(vcd, "$var wire 8 %c i2c_register $end\n", VcdId(I2cRegisterIndex(layout)));
    fprintf(vcd, "$var wire 8 %c i2c_byte $end\n", VcdId(I2cByteIndex(layout)));
  }
  if (layout.wakes) fprintf(vcd, "$var integer 32 %c wake $end\n", VcdId(WakeIndex(layout)));
  if (layout.console)
    fprintf(vcd, "$var integer 32 %c console_line $end\n", VcdId(ConsoleIndex(layout)));
  // The header ends here; t_us is the time of the starting values that follow, one for each signal
  // declared above.
  fprintf(vcd, "$upscope $end\n$enddefinitions $end\n#%" PRIu64 "\n$dumpvars\n", t_us);
  for (size_t i = 0; i < lines.size(); ++i) fprintf(vcd, "0%c\n", VcdId(i));
  fprintf(vcd, "0%c\n", VcdId(AwakeIndex(layout)));
  if (layout.current) fprintf(vcd, "r0 %c\n", VcdId(CurrentIndex(layout)));
  if (layout.i2c) {
    fprintf(vcd, "0%c\n", VcdId(I2cIndex(layout)));
    for (size_t i : {I2cAddressIndex(layout), I2cWriteIndex(layout), I2cRegisterIndex(layout),
                     I2cByteIndex(layout)}) {
      // A one-bit signal takes its value right before the identifier, a vector needs "b" and a
      // space.
      if (i == I2cWriteIndex(layout)) fprintf(vcd, "x%c\n", VcdId(i));
      else fputs(Unknown(VcdId(i)).c_str(), vcd);
    }
  }
  if (layout.wakes) fputs(Bits(0, 32, VcdId(WakeIndex(layout))).c_str(), vcd);
  if (layout.console) fputs(Bits(0, 32, VcdId(ConsoleIndex(layout))).c_str(), vcd);
  fprintf(vcd, "$end\n");
  fclose(vcd);
  return true;
}

bool Trace::Open(const std::string& dir, const TraceLayout& layout) {
  // Comes first, so that changes still waiting reach the old file before the queue is cleared
  // below.
  Close();
  log_ = fopen((dir + kLogName).c_str(), "a");
  vcd_ = fopen((dir + kVcdName).c_str(), "a");
  layout_ = layout;
  pending_.clear();
  line_.clear();
  console_lines_ = 0;
  if (!log_ || !vcd_) {
    // Leaves both files open or neither, which lets the other methods test just one of the two
    // pointers.
    Close();
    return false;
  }
  return true;
}

void Trace::Close() {
  // The largest time makes everything due, so the end of a last transfer is not lost.
  if (vcd_) Flush(UINT64_MAX);
  if (log_) fclose(log_);
  if (vcd_) fclose(vcd_);
  log_ = vcd_ = nullptr;
}

void Trace::Flush(uint64_t before_us) {
  size_t done = 0;
  for (; done < pending_.size() && pending_[done].first <= before_us; ++done) {
    const uint64_t t = pending_[done].first;
    // Changes at one moment share a time stamp. The initial UINT64_MAX differs from any real time,
    // so the first change gets its stamp.
    if (t != last_vcd_t_) fprintf(vcd_, "#%" PRIu64 "\n", t);
    last_vcd_t_ = t;
    fputs(pending_[done].second.c_str(), vcd_);
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(done));
}

// Inserts after entries of the same time, so changes for one moment are written in the order they
// were queued.
void Trace::Later(uint64_t t_us, std::string change) {
  auto at = pending_.end();
  while (at != pending_.begin() && (at - 1)->first > t_us) --at;
  pending_.insert(at, {t_us, std::move(change)});
}

void Trace::VcdTime(uint64_t t_us) {
  // Waiting changes up to t_us must go out before the new stamp, or time would run backwards in
  // the file. For the same reason callers must pass times that do not decrease.
  Flush(t_us);
  if (t_us != last_vcd_t_) fprintf(vcd_, "#%" PRIu64 "\n", t_us);
  last_vcd_t_ = t_us;
}

void Trace::Gpio(uint64_t t_us, int pin, int level) {
  if (!vcd_) return;
  // Does not stop at the first match, so a pin listed under two names drives both signals. A pin
  // that is not listed appears only in the log.
  for (size_t i = 0; i < layout_.lines.size(); ++i) {
    if (layout_.lines[i].pin != pin) continue;
    VcdTime(t_us);
    fprintf(vcd_, "%d%c\n", level ? 1 : 0, VcdId(i));
  }
  fprintf(log_, "%14s gpio %d = %d\n", FormatTime(t_us).c_str(), pin, level);
}

void Trace::ChipAwake(uint64_t t_us, bool awake) {
  if (!vcd_) return;
  VcdTime(t_us);
  fprintf(vcd_, "%d%c\n", awake ? 1 : 0, VcdId(AwakeIndex(layout_)));
}

void Trace::Current(uint64_t t_us, uint64_t na) {
  if (!vcd_) return;
  VcdTime(t_us);
  // Nanoamperes to milliamperes in whole numbers: 12345678 is written as 12.345678.
  fprintf(vcd_, "r%" PRIu64 ".%06" PRIu64 " %c\n", na / 1000000, na % 1000000,
          VcdId(CurrentIndex(layout_)));
}

void Trace::I2c(uint64_t t_us, uint8_t address, bool write, const uint8_t* data, size_t len,
                const char* status, uint64_t duration_us) {
  if (!log_) return;
  if (vcd_ && layout_.i2c) {
    VcdTime(t_us);
    fprintf(vcd_, "1%c\n", VcdId(I2cIndex(layout_)));
    fputs(Bits(address & 0x7F, 7, VcdId(I2cAddressIndex(layout_))).c_str(), vcd_);
    fprintf(vcd_, "%d%c\n", write ? 1 : 0, VcdId(I2cWriteIndex(layout_)));
    // The address byte takes the first slot, each data byte one after it.
    const uint64_t slot = duration_us / (len + 1);
    // With 2 bytes in 300 us a slot is 100 us: the bytes appear at 100 and 200 us after the start
    // and the transfer ends at 300.
    for (size_t i = 0; i < len; ++i) {
      const uint64_t at = t_us + slot * (i + 1);
      // Queued before the byte itself, so both signals change at the same stamp.
      if (i == 0 && write) Later(at, Bits(data[0], 8, VcdId(I2cRegisterIndex(layout_))));
      Later(at, Bits(data[i], 8, VcdId(I2cByteIndex(layout_))));
    }
    const uint64_t end = t_us + duration_us;
    Later(end, "0" + std::string(1, VcdId(I2cIndex(layout_))) + "\n");
    // Queued last, so even with a duration of 0, where all times are equal, the byte signal ends
    // as unknown.
    Later(end, Unknown(VcdId(I2cByteIndex(layout_))));
  }
  fprintf(log_, "%14s i2c  %s 0x%02x [", FormatTime(t_us).c_str(), write ? "W" : "R", address);
  for (size_t i = 0; i < len; ++i) fprintf(log_, i ? " %02x" : "%02x", data[i]);
  fprintf(log_, "] %s\n", status);
}

void Trace::Uart(uint64_t t_us, const char* name, const char* direction, const uint8_t* data,
                 size_t len) {
  if (!log_) return;
  fprintf(log_, "%14s %s %s \"", FormatTime(t_us).c_str(), name, direction);
  Escaped(log_, data, len);
  fputs("\"\n", log_);
  // The log takes every UART and direction; only what uart0 sends is gathered into console lines
  // for the waveform.
  if (!vcd_ || !layout_.console || std::string_view(name) != "uart0" ||
      std::string_view(direction) != "tx") {
    return;
  }
  // line_ lives on between calls, as a line may arrive in pieces. Leading blanks and control
  // characters such as '\r' are dropped, and so is text beyond the limit until the next newline.
  for (size_t i = 0; i < len; ++i) {
    const char c = static_cast<char>(data[i]);
    const uint8_t u = static_cast<uint8_t>(c);
    if (c == '\n') {
      ConsoleLine(t_us);
    } else if ((c == '\t' || c == ' ') && line_.size() < kConsoleLineMax) {
      if (!line_.empty()) line_ += ' ';
    } else if (u > 0x20 && line_.size() < kConsoleLineMax) {
      // A comment ends at "$end": its text keeps no '$'.
      line_ += (c == '$' || u >= 0x7F) ? '?' : c;
    }
  }
}

void Trace::ConsoleLine(uint64_t t_us) {
  while (!line_.empty() && line_.back() == ' ') line_.pop_back();
  if (line_.empty()) return;  // an empty line marks nothing
  VcdTime(t_us);
  // The count goes up with each line, so the signal changes even when the same text is printed
  // twice.
  fputs(Bits(++console_lines_, 32, VcdId(ConsoleIndex(layout_))).c_str(), vcd_);
  fprintf(vcd_, "$comment console: %s $end\n", line_.c_str());
  line_.clear();
}

void Trace::Wake(uint64_t t_us, int n) {
  if (!vcd_ || !layout_.wakes) return;
  VcdTime(t_us);
  fputs(Bits(static_cast<uint32_t>(n), 32, VcdId(WakeIndex(layout_))).c_str(), vcd_);
  // The lines are counted from each start.
  if (layout_.console && console_lines_ == 0) {
    fputs(Bits(0, 32, VcdId(ConsoleIndex(layout_))).c_str(), vcd_);
  }
}

// Goes to the log only; the waveform has no signal for notes.
void Trace::Note(uint64_t t_us, const std::string& text) {
  if (!log_) return;
  fprintf(log_, "%14s ---- %s\n", FormatTime(t_us).c_str(), text.c_str());
}

}  // namespace sim
