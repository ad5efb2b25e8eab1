/*
 * Writes a text log of pin changes, transfers and notes beside a VCD waveform of the signals.
 * Create writes the headers and starting values and closes the files; Open then appends, and its
 * layout must match Create's because signal identifiers are computed from it. Waveform changes go
 * through VcdTime, which first writes the end of an I2C transfer that is due and then a time stamp
 * if the time has moved. Callers must pass times in rising order for the stamps to stay in order.
 */
#include "trace.h"

#include <cinttypes>

namespace sim {

namespace {
constexpr char kLogName[] = "/trace.log";
constexpr char kVcdName[] = "/trace.vcd";

// A backslash is doubled, so a backslash followed by n in the data cannot be mistaken for an
// escaped line feed.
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

std::string FormatTime(uint64_t t_us) {
  char buf[40];
  // Six padded digits keep the microseconds exact: 1000005 becomes 1.000005.
  snprintf(buf, sizeof(buf), "%" PRIu64 ".%06" PRIu64, t_us / 1000000, t_us % 1000000);
  return buf;
}

Trace::~Trace() { Close(); }

// One printable character per signal, from '!' for 0 to '~' for 93, so a layout has room for 94
// identifiers.
char Trace::VcdId(size_t index) { return static_cast<char>('!' + index); }

namespace {
// Where the signals after the lines stand among the identifiers.
size_t AwakeIndex(const TraceLayout& l) { return l.lines.size(); }
// The place is reserved even when current is not traced, so the I2C identifier does not depend on
// it: three lines give '!' to '#', then '$' awake, '%' current and '&' I2C.
size_t CurrentIndex(const TraceLayout& l) { return l.lines.size() + 1; }
size_t I2cIndex(const TraceLayout& l) { return l.lines.size() + 2; }
}  // namespace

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
  if (layout.i2c) fprintf(vcd, "$var wire 1 %c i2c_transfer $end\n", VcdId(I2cIndex(layout)));
  fprintf(vcd, "$upscope $end\n$enddefinitions $end\n#%" PRIu64 "\n$dumpvars\n", t_us);
  for (size_t i = 0; i < lines.size(); ++i) fprintf(vcd, "0%c\n", VcdId(i));
  fprintf(vcd, "0%c\n", VcdId(AwakeIndex(layout)));
  if (layout.current) fprintf(vcd, "r0 %c\n", VcdId(CurrentIndex(layout)));
  if (layout.i2c) fprintf(vcd, "0%c\n", VcdId(I2cIndex(layout)));
  fprintf(vcd, "$end\n");
  fclose(vcd);
  return true;
}

bool Trace::Open(const std::string& dir, const TraceLayout& layout) {
  Close();
  log_ = fopen((dir + kLogName).c_str(), "a");
  vcd_ = fopen((dir + kVcdName).c_str(), "a");
  layout_ = layout;
  if (!log_ || !vcd_) {
    Close();
    return false;
  }
  return true;
}

void Trace::Close() {
  // Needs vcd_ still open; the limit lets the end of an unfinished transfer be written whatever
  // its time.
  if (vcd_) EndI2c(UINT64_MAX);
  if (log_) fclose(log_);
  if (vcd_) fclose(vcd_);
  log_ = vcd_ = nullptr;
}

void Trace::EndI2c(uint64_t before_us) {
  if (i2c_end_us_ == UINT64_MAX || i2c_end_us_ > before_us) return;
  const uint64_t end = i2c_end_us_;
  // Cleared before VcdTime, which calls back here and would otherwise recurse without end.
  i2c_end_us_ = UINT64_MAX;
  VcdTime(end);
  fprintf(vcd_, "0%c\n", VcdId(I2cIndex(layout_)));
}

void Trace::VcdTime(uint64_t t_us) {
  // A transfer from 100 lasting 50 is still open at a change at 120; a change at 200 first writes
  // #150 with the line low, then #200.
  EndI2c(t_us);
  if (t_us != last_vcd_t_) fprintf(vcd_, "#%" PRIu64 "\n", t_us);
  last_vcd_t_ = t_us;
}

void Trace::Gpio(uint64_t t_us, int pin, int level) {
  if (!vcd_) return;
  // The search goes on after a match, so one pin may drive several signals; a pin in no line
  // appears in the log only.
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
  // Nanoamperes become milliamperes without rounding: 12345678 is written as r12.345678.
  fprintf(vcd_, "r%" PRIu64 ".%06" PRIu64 " %c\n", na / 1000000, na % 1000000,
          VcdId(CurrentIndex(layout_)));
}

void Trace::I2c(uint64_t t_us, uint8_t address, bool write, const uint8_t* data, size_t len,
                const char* status, uint64_t duration_us) {
  if (!log_) return;
  if (vcd_ && layout_.i2c) {
    VcdTime(t_us);
    fprintf(vcd_, "1%c\n", VcdId(I2cIndex(layout_)));
    i2c_end_us_ = t_us + duration_us;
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
}

void Trace::Note(uint64_t t_us, const std::string& text) {
  if (!log_) return;
  fprintf(log_, "%14s ---- %s\n", FormatTime(t_us).c_str(), text.c_str());
}

}  // namespace sim
