/*
 * Runs a simulated device boot after boot, one child process each, and reports how the run came
 * out. RunExtractorDevice prepares the state directory and loops; in the child, RunChild sets up
 * the world, lets the boot loader choose and enters the firmware. However the boot ends, control
 * arrives in FinishChild, which sends a BootSummary back through a pipe and exits. The parent
 * feeds each summary's end time and flash counts into the next boot, so clock and counters run on
 * across processes.
 */
#include "runner.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>

#include "boot/boot_flow.h"
#include "backend/net_host.h"
#include "child.h"
#include "ota2/ota2_log.h"
#include "service_tool.h"
#include "state_dir.h"

namespace sim {

namespace {

// Time from a reset to the start of the image.
constexpr uint64_t kBootUs = 50 * kUsPerMs;

// What FinishChild needs besides the world. The on_end callback captures nothing, so it is reached
// through g_child, which RunChild must set before anything can end the boot.
struct ChildContext {
  int pipe_fd;
  uint64_t operations_before;
  BootSummary summary;
};
ChildContext* g_child = nullptr;
FILE* g_diagnostics = nullptr;

void PrintDiagnostic(int level, const char* line) {
  fprintf(g_diagnostics, "ota2[%d] %s", level, line);
}

// Byte 2 of the record is the boot_type, the same byte RunExtractorDevice sets; -1 stands for a
// record that cannot be read.
int BootTypeNow(DctService* dct) {
  uint8_t record[4];
  return dct->Read(10, 0, record, sizeof(record)) ? record[2] : -1;
}

// The extractor's console reports of an extraction that did not happen.
constexpr std::string_view kSoftApFailed = "Extract Start SoftAP FAILED!";

// Takes the log by value because it cuts text out of it. The soft AP message itself contains
// "FAILED", so it has to go before the marks are searched: a log with only that message gives
// false, one that also says "refused" gives true.
bool ExtractionFailed(std::string console) {
  // A soft AP that did not start is no failed extraction.
  for (size_t at; (at = console.find(kSoftApFailed)) != std::string::npos;)
    console.erase(at, kSoftApFailed.size());
  for (const char* mark : {"FAILED", "DID  NOT EXTRACT", "not possible", "refused", "not extracted"})
    if (console.find(mark) != std::string::npos) return true;
  return false;
}

[[noreturn]] void FinishChild(ExtractorWorld& w, WakeEnd end) {
  ChildContext& c = *g_child;
  c.summary.end = end;
  c.summary.end_us = w.now_us;
  // The flash counters run over the whole run: 120 operations before this boot and 150 now make 30
  // for the boot.
  c.summary.flash_operations = w.flash.operations() - c.operations_before;
  c.summary.counts = w.flash.counts();
  // Comes after the counts are copied, so this look at the record is not part of what the next
  // boot starts from.
  c.summary.boot_type_after = BootTypeNow(&w.dct);
  c.summary.unattended = w.stopped_unattended;
  c.summary.extraction_failed = ExtractionFailed(w.console_log);
  c.summary.softap_failed = w.console_log.find(kSoftApFailed) != std::string::npos;
  w.trace.ChipAwake(w.now_us, false);
  w.trace.Close();
  // The summary crosses the pipe as raw bytes, so a member that owns heap memory would reach the
  // parent as a meaningless pointer. A short write becomes exit status 2.
  const int status =
      write(c.pipe_fd, &c.summary, sizeof(c.summary)) == static_cast<ssize_t>(sizeof(c.summary)) ? 0 : 2;
  ExitChild(status);
}

[[noreturn]] void RunChild(const ExtractorRunOptions& opt, int index, uint64_t start_us,
                           const FlashCounts& counts, int pipe_fd) {
  // Stopping the simulator stops the chip where it is: a power cut.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Constructed on the first pass through here, which happens in the child, so each boot starts
  // with a new world.
  static ExtractorWorld w;
  static ChildContext c;
  c.pipe_fd = pipe_fd;
  c.operations_before = counts.erases + counts.programs;
  c.summary.index = index;
  c.summary.start_us = start_us;
  g_child = &c;
  w.flash.SetFile(FlashPath(opt.state_dir));
  // Continuing the earlier boots' counts makes cut_at a position in the run: with cut_at 100 and
  // 70 operations already done, power fails at this boot's 30th.
  w.flash.set_counts(counts);
  w.flash.CutPowerAt(opt.cut_at);
  w.flash.SetCutSeed(opt.cut_seed);
  w.flash.SetEndurance(opt.endurance);
  w.now_us = w.start_us = start_us;
  w.realtime = opt.realtime;
  w.console_out_fd = opt.console_out_fd;
  w.console_in_fd = opt.console_in_fd;
  w.exchange = opt.exchange;
  if (opt.trace) w.trace.Open(opt.state_dir, {});
  // Has to be in place before the boot loader runs, since its flash operations can already reach
  // the cut point.
  w.on_end = [](CoreWorld& world, WakeEnd end) { FinishChild(static_cast<ExtractorWorld&>(world), end); };
  SetExtractorCurrent(&w);
  w.trace.Note(w.now_us, "boot " + std::to_string(index));
  c.summary.choice = BootLoaderChoose(&w.dct);
  // The loader's erases and programs stay counted, but its reads are taken back, so that a read
  // fault set for the 5th read means the extractor's 5th.
  FlashCounts after_loader = w.flash.counts();
  after_loader.reads = counts.reads;
  w.flash.set_counts(after_loader);
  // Armed only now, after the loader has finished, so the loader's own operations cannot fail.
  if (opt.fault_at) w.flash.FailAt(opt.fault_op, opt.fault_at);
  if (index == 1)
    for (const TimedByte& b : opt.line) w.console_rx.push_back({start_us + b.t_us, b.byte});
  const bool tool = (opt.serial_tool || !opt.serial_image.empty()) && index == 1;
  if (tool) AttachServiceTool(w, opt.serial_image);
  // In real time a technician can come at any moment; in virtual time with
  // no tool, nobody ever does.
  if (!opt.realtime && !tool) w.unattended_exchange_limit = kUnattendedExchangeRounds;
  if (opt.upload_page || !opt.upload.empty()) SetVirtualPage(&opt.upload);
  w.Advance(kBootUs);
  // With no extractor to run, the boot ends here with kNone, after the boot time has been charged.
  if (c.summary.choice.target != BootTarget::kExtractor) FinishChild(w, WakeEnd::kNone);
  w.trace.ChipAwake(w.now_us, true);
  if (opt.diagnostics && opt.summary) {
    g_diagnostics = opt.summary;
    ota2_log_init(PrintDiagnostic);
  }
  application_start();
}

}  // namespace

std::string FormatBootSummary(const BootSummary& s) {
  const BootChoice& c = s.choice;
  std::string line = "boot " + std::to_string(s.index) + ": ";
  if (c.target == BootTarget::kNoDct) return line + "no valid DCT, nothing starts";
  line += "boot_type " + std::to_string(c.boot_type) + ", ";
  if (c.target == BootTarget::kApplication)
    return line + "application slot " + std::to_string(c.slot) + " starts";
  line += c.restarted ? "extractor redoes the interrupted extraction" : "extractor";
  line += std::string(", ") + WakeEndName(s.end) + " at " + FormatTime(s.end_us) + " s";
  line += ", boot_type now " + std::to_string(s.boot_type_after);
  line += ", " + std::to_string(s.flash_operations) + " flash operations";
  if (s.unattended) line += ", stopped: nobody answers the service exchange";
  return line;
}

// Returns false only when the setup or a child process fails. A power cut, a halt or an unattended
// end returns true, and the caller tells them apart by the flags in run and the last summary.
bool RunExtractorDevice(const ExtractorRunOptions& opt, ExtractorRun* run, std::string* error) {
  bool created = false;
  if (!OpenStateDir(opt.state_dir, &created, error)) return false;
  {
    // The scope ends the parent's flash object before the first child works on the same file.
    SerialFlash flash;
    flash.SetFile(FlashPath(opt.state_dir));
    if (!flash.Open(error)) return false;
    if (opt.boot_type >= 0) {
      DctService dct(&flash);
      uint8_t record[4];
      if (!dct.Read(10, 0, record, sizeof(record))) {
        *error = "no valid DCT to set the boot record in (tools/flash DIR put-factory IMAGE)";
        return false;
      }
      // Only this byte changes; the other three go back as they were read.
      record[2] = static_cast<uint8_t>(opt.boot_type);
      if (!dct.Write(10, 0, record, sizeof(record))) {
        *error = "cannot write the boot record";
        return false;
      }
    }
  }
  if (opt.trace && !Trace::Create(opt.state_dir, 0, {})) {
    *error = "cannot create the trace files in " + opt.state_dir;
    return false;
  }
  uint64_t t_us = 0;
  for (int i = 1; i <= opt.boots; ++i) {
    BootSummary s;
    if (!RunInChild([&](int fd) { RunChild(opt, i, t_us, run->counts, fd); }, &s,
                    sizeof(s), error)) {
      if (error->empty()) *error = "boot " + std::to_string(i) + " did not end cleanly";
      return false;
    }
    run->boots.push_back(s);
    run->flash_operations += s.flash_operations;
    // Replaced, not added: the counts are already totals of the run, while flash_operations above
    // is per boot and has to be summed.
    run->counts = s.counts;
    if (opt.summary) {
      fprintf(opt.summary, "%s\n", FormatBootSummary(s).c_str());
      // Text left in the buffer would be inherited by the next child and could be printed twice.
      fflush(opt.summary);
    }
    t_us = s.end_us;
    if (s.unattended) {
      run->unattended = true;
      return true;
    }
    if (s.end == WakeEnd::kHalted) return true;  // waits for somebody who does not come
    if (s.end == WakeEnd::kPowerCut) {
      run->power_cut = true;
      return true;
    }
    if (s.choice.target != BootTarget::kExtractor) {
      run->settled = s.choice.target == BootTarget::kApplication;
      return true;
    }
  }
  // The boot limit was reached with the extractor still being chosen; settled stays false.
  return true;
}

}  // namespace sim
