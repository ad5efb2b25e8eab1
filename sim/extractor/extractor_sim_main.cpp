// extractor-sim: boots a simulated device through the boot loader, running
// the extractor-app whenever the boot loader starts it, until the device
// settles in its main application.
#include <getopt.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "console.h"
#include "image_key.h"
#include "backend/net_host.h"
#include "runner.h"
#include "sim_cli.h"

namespace {

constexpr char kTool[] = "extractor-sim";
constexpr char kUsageLine[] =
    "usage: extractor-sim --state DIR [--boots N] [--cut-at N [--cut-seed N]] [--boot-type N] [options]";

// The text goes through fprintf with one argument, the round limit for the %d near its end, so a
// literal percent sign added to it has to be doubled.
void Usage(FILE* f) {
  fprintf(f, "%s\n", kUsageLine);
  fprintf(f,
      "\n"
      "Boots the device kept in DIR: the boot loader reads the boot record and\n"
      "starts the extractor-app or the main application. The extractor runs from\n"
      "reset to reboot; boots go on until the main application starts. DIR is the\n"
      "same state directory sensor-sim uses; the serial flash is DIR/flash.bin\n"
      "(tools/flash provisions and inspects it).\n"
      "\n"
      "The extractor's console goes to standard output byte for byte; after each\n"
      "boot one summary line goes to standard error.\n"
      "\n"
      "options:\n"
      "  --state DIR         the device's state directory (required)\n"
      "  --boots N           at most N boots (default 20)\n"
      "  --cut-at N          the power fails during the Nth erase or program of\n"
      "                      the serial flash in this run; the run ends there\n"
      "  --cut-seed N        which part of the torn operation is done (default 0):\n"
      "                      any subset of an erase's bytes, of a program's bits\n"
      "  --endurance N       a sector erased N times fails to erase from then on\n"
      "                      (default: no limit); wear is kept in flash.bin.wear\n"
      "  --flash-fault KIND N  the Nth read, erase or program (KIND read, erase,\n"
      "                      program) of the serial flash in this run fails,\n"
      "                      without a power cut\n"
      "  --boot-type N       set the boot record's boot_type to N first\n"
      "                      (2 factory reset, 3 staged update, 4 SoftAP update)\n"
      "  --exchange R[,C]    the service exchange ends with result R and command\n"
      "                      byte C (default: no tool answers the prompt)\n"
      "  --http-port N       the upgrade server of a SoftAP update listens on\n"
      "                      127.0.0.1 port N (default: a free port; the port is\n"
      "                      printed on standard error). A SoftAP update runs in\n"
      "                      real time until the upload completes; stopping\n"
      "                      extractor-sim then is a power cut\n"
      "  --upload FILE       a SoftAP update is served to a stand-in upgrade page\n"
      "                      that uploads FILE, in virtual time, instead of real\n"
      "                      sockets; the run ends when the page stops\n"
      "  --serial-download FILE  a stand-in service tool downloads FILE with the\n"
      "                      firmware command in the first boot's exchange\n"
      "  --realtime          run in real time instead of virtual time\n"
      "  --pty               console on a pseudo-terminal (its path is printed on\n"
      "                      standard error) instead of standard output; the\n"
      "                      device starts once a tool has opened it; combine\n"
      "                      with --realtime for a tool\n"
      "  --no-trace          do not write trace.log and trace.vcd\n"
      "  --flash-counts      after the run, print its flash reads, erases and\n"
      "                      programs (what --flash-fault and --cut-at count)\n"
      "  --diagnostics       show the update library's diagnostic lines (which the\n"
      "                      extractor never enables) on standard error\n"
      "  --version           the simulator's version\n"
      "  -h, --help          this text\n"
      "\n"
      "In virtual time with no service tool, a boot that keeps offering the service\n"
      "exchange (a factory image that cannot be extracted) is stopped after %d\n"
      "rounds: nobody would ever answer. A mistake on the command line is the\n"
      "usage line and the reason on standard error, exit code 2; a run that fails\n"
      "or does not settle in the application exits with 1.\n",
      sim::kUnattendedExchangeRounds);
}

// Base 0 takes the C notations: "0x10" is 16 and "010" is 8. On failure *out keeps its value.
bool ParseNumber(const char* text, long min, long max, long* out) {
  char* end = nullptr;
  // strtol reports overflow through errno but does not clear it on success, so an old error would
  // make a good number fail.
  errno = 0;
  const long n = strtol(text, &end, 0);
  // end == text catches an argument without digits, and *end catches trailing characters, as in
  // "12x".
  if (errno != 0 || end == text || *end != '\0' || n < min || n > max) return false;
  *out = n;
  return true;
}

// Appends to *out in pieces of up to 64 KiB; after a read error the pieces read so far stay in it,
// so the caller must go by the result.
bool ReadWholeFile(const char* path, std::vector<uint8_t>* out) {
  FILE* f = fopen(path, "rb");
  if (!f) return false;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
  // fread returns 0 at the end of the file and on an error alike; only ferror tells them apart,
  // and it has to be asked before the file is closed.
  const bool ok = !ferror(f);
  fclose(f);
  return ok;
}

}  // namespace

// Options are collected into opt, the console is set up, the device runs once through
// RunExtractorDevice(), and what it left in run is turned into messages and an exit code. The
// checks after the run go from the most specific ending to the most general, and the first that
// returns decides the code.
int main(int argc, char** argv) {
  sim::ExtractorRunOptions opt;
  bool use_pty = false;
  bool flash_counts = false;
  // The last value of each entry is only the case label in the switch below. The option string
  // names h alone, so -s or -n on the command line is an unknown option.
  static const option kLong[] = {
      {"state", required_argument, nullptr, 's'},    {"boots", required_argument, nullptr, 'n'},
      {"cut-at", required_argument, nullptr, 'c'},   {"boot-type", required_argument, nullptr, 'b'},
      {"exchange", required_argument, nullptr, 'e'}, {"realtime", no_argument, nullptr, 'r'},
      {"http-port", required_argument, nullptr, 'p'},
      {"pty", no_argument, nullptr, 't'},            {"no-trace", no_argument, nullptr, 'x'},
      {"help", no_argument, nullptr, 'h'},           {"diagnostics", no_argument, nullptr, 'd'},
      {"cut-seed", required_argument, nullptr, 'S'}, {"endurance", required_argument, nullptr, 'E'},
      {"flash-fault", required_argument, nullptr, 'F'}, {"upload", required_argument, nullptr, 'U'},
      {"serial-download", required_argument, nullptr, 'D'}, {"version", no_argument, nullptr, 'V'},
      {"flash-counts", no_argument, nullptr, 'C'},
      {nullptr, 0, nullptr, 0}};
  int c;
  long n = 0;
  opterr = 0;  // the reason is reported below, after the usage line
  // The leading colon makes getopt_long return ':' for a missing argument and '?' for an unknown
  // option, so the two can be reported differently.
  while ((c = getopt_long(argc, argv, ":h", kLong, nullptr)) != -1) {
    switch (c) {
      case 's': opt.state_dir = optarg; break;
      case 'n':
        if (!ParseNumber(optarg, 1, 100000, &n)) {
          fprintf(stderr, "extractor-sim: --boots takes a number from 1 to 100000\n");
          return 2;
        }
        opt.boots = static_cast<int>(n);
        break;
      case 'c':
        if (!ParseNumber(optarg, 1, 1L << 40, &n)) {
          fprintf(stderr, "extractor-sim: --cut-at takes a flash operation number from 1\n");
          return 2;
        }
        opt.cut_at = static_cast<uint64_t>(n);
        break;
      case 'b':
        // The boot type is a single byte in the boot record, which sets the range.
        if (!ParseNumber(optarg, 0, 255, &n)) {
          fprintf(stderr, "extractor-sim: --boot-type takes a number from 0 to 255\n");
          return 2;
        }
        opt.boot_type = static_cast<int>(n);
        break;
      case 'e': {
        std::string text = optarg;
        // Without a comma find gives npos, the whole text is taken as the result and the command
        // stays 0. "5,0x10" gives result 5 and command 16.
        const size_t comma = text.find(',');
        long command = 0;
        if (!ParseNumber(text.substr(0, comma).c_str(), -1000000, 1000000, &n) ||
            (comma != std::string::npos &&
             !ParseNumber(text.substr(comma + 1).c_str(), 0, 255, &command))) {
          fprintf(stderr, "extractor-sim: --exchange takes RESULT or RESULT,COMMAND\n");
          return 2;
        }
        opt.exchange = {static_cast<int32_t>(n), static_cast<uint8_t>(command), true};
        break;
      }
      case 'S':
        if (!ParseNumber(optarg, 0, LONG_MAX, &n)) {
          fprintf(stderr, "extractor-sim: --cut-seed takes a number from 0\n");
          return 2;
        }
        opt.cut_seed = static_cast<uint64_t>(n);
        break;
      case 'E':
        // The upper bound is the largest uint32_t, so the cast below loses nothing.
        if (!ParseNumber(optarg, 1, 0xFFFFFFFFL, &n)) {
          fprintf(stderr, "extractor-sim: --endurance takes a number of erases from 1\n");
          return 2;
        }
        opt.endurance = static_cast<uint32_t>(n);
        break;
      case 'F': {
        // KIND,N in one argument, or KIND and N as two.
        std::string text = optarg;
        // getopt_long hands over one argument per option, so the second word is taken from argv by
        // hand and optind moved past it; otherwise it would be reported as an unexpected argument.
        // "--flash-fault read 3" becomes "read,3" here. If nothing follows, the text stays without
        // a separator and is refused below.
        if (text.find_first_of(", ") == std::string::npos && optind < argc)
          text += std::string(",") + argv[optind++];
        const size_t sep = text.find_first_of(", ");
        const std::string kind = text.substr(0, sep);
        const bool known = kind == "read" || kind == "erase" || kind == "program";
        // A missing separator is ruled out before the substr call, where npos + 1 would wrap to 0
        // and parse the kind as the number.
        if (!known || sep == std::string::npos ||
            !ParseNumber(text.substr(sep + 1).c_str(), 1, LONG_MAX, &n)) {
          fprintf(stderr, "extractor-sim: --flash-fault takes read|erase|program and N (from 1)\n");
          return 2;
        }
        // The kind is known to be one of the three by now, so the last branch can only be program.
        opt.fault_op = kind == "read"    ? sim::FlashOp::kRead
                       : kind == "erase" ? sim::FlashOp::kErase
                                         : sim::FlashOp::kProgram;
        opt.fault_at = static_cast<uint64_t>(n);
        break;
      }
      case 'U':
      case 'D': {
        // An empty file is sent as it is: the page posts no bytes, the tool
        // announces an image of size 0.
        std::vector<uint8_t>* into = c == 'U' ? &opt.upload : &opt.serial_image;
        // The flag set after the read, and not the size of the data, says that the option was
        // given; that is how an empty file still counts.
        if (!ReadWholeFile(optarg, into)) {
          fprintf(stderr, "extractor-sim: %s: cannot read it\n", optarg);
          return 2;
        }
        (c == 'U' ? opt.upload_page : opt.serial_tool) = true;
        break;
      }
      case 'r': opt.realtime = true; break;
      case 'p':
        if (!ParseNumber(optarg, 0, 65535, &n)) {
          fprintf(stderr, "extractor-sim: --http-port takes a port number from 0 to 65535\n");
          return 2;
        }
        // Kept by the network backend and not in opt, so it takes effect as soon as the option is
        // parsed.
        sim::SetHttpPort(static_cast<uint16_t>(n));
        break;
      case 't': use_pty = true; break;
      case 'x': opt.trace = false; break;
      case 'd': opt.diagnostics = true; break;
      case 'C': flash_counts = true; break;
      // Returns at once, so --help works without --state and the options after it are not looked
      // at.
      case 'h': Usage(stdout); return 0;
      case 'V':
        sim::PrintVersion(kTool);
        if (build::kImageKeyPemLen > 0)
          printf("image key: %s (update images must be signed with it)\n",
                 build::kImageKeyFingerprint);
        else
          printf("image key: none built in (update images are not checked)\n");
        return 0;
      // An unknown long option has no letter to put into optopt, so the word just parsed is passed
      // along to name it in the message.
      default: return sim::UsageError(kTool, kUsageLine, sim::OptionProblem(c, optopt, argv[optind - 1]));
    }
  }
  // GNU getopt_long moves plain arguments behind the options, so they turn up here wherever they
  // stood, and the first of them is named.
  if (optind != argc)
    return sim::UsageError(kTool, kUsageLine, std::string("unexpected argument '") + argv[optind] + "'");
  if (opt.state_dir.empty()) return sim::UsageError(kTool, kUsageLine, "--state DIR is required");
  if (use_pty) {
    const int fd = sim::OpenConsolePtyFor("extractor-sim");
    if (fd < 0) return 1;
    // One descriptor serves both directions, as a terminal carries input and output.
    opt.console_out_fd = opt.console_in_fd = fd;
  }
  // After the terminal's path, which a tool reads from the first line.
  sim::AnnounceIfNew(kTool, opt.state_dir,
                     "a new device, its serial flash erased (tools/flash DIR put-factory IMAGE provisions it)");
  // Only a warning: the run goes on in virtual time.
  if (use_pty && !opt.realtime) sim::WarnPtyWithoutRealtime(kTool);
  sim::ExtractorRun run;
  std::string error;
  // False means that the run itself could not be carried out, with the reason in error. A device
  // that ran but ended badly returns true and is judged from run below.
  if (!sim::RunExtractorDevice(opt, &run, &error)) {
    fprintf(stderr, "extractor-sim: %s\n", error.c_str());
    return 1;
  }
  // Printed before any of the endings below can return, so a run that ends in a power cut, is
  // stopped or never settles gives its counts too.
  if (flash_counts)
    fprintf(stderr, "flash operations of the run: %llu reads, %llu erases, %llu programs\n",
            static_cast<unsigned long long>(run.counts.reads),
            static_cast<unsigned long long>(run.counts.erases),
            static_cast<unsigned long long>(run.counts.programs));
  // Has to come before the check of settled: a cut ends the run early, and the result that was
  // asked for would be reported as a failure.
  if (run.power_cut) {
    fprintf(stderr, "extractor-sim: power cut at flash operation %llu\n",
            static_cast<unsigned long long>(opt.cut_at));
    return 0;
  }
  // Looks at all boots, not just the last. It only leads to a hint and does not set the exit code:
  // a device that settles in its application after a failed extraction still exits with 0.
  const bool failed = std::any_of(run.boots.begin(), run.boots.end(),
                                  [](const sim::BootSummary& b) { return b.extraction_failed; });
  if (std::any_of(run.boots.begin(), run.boots.end(),
                  [](const sim::BootSummary& b) { return b.softap_failed; }))
    fprintf(stderr, "extractor-sim: the soft AP for the upgrade page did not start (the reason "
                    "is above; a port in use: give --http-port another port, or 0 for a free "
                    "one)\n");
  if (failed && !opt.diagnostics)
    fprintf(stderr, "extractor-sim: an extraction failed; --diagnostics shows the update library's "
                    "reasons\n");
  // Comes before the general check of settled, so that the user reads what the device was waiting
  // for and how to answer it.
  if (run.unattended) {
    fprintf(stderr, "extractor-sim: stopped: the extractor waits for the service tool and nobody is on "
                    "the console line (%d rounds of the service exchange in virtual time); "
                    "--serial-download FILE, or --pty --realtime with a tool, answers it\n",
            sim::kUnattendedExchangeRounds);
    return 1;
  }
  // Only the last boot counts, as the run ended there. The test for an empty list must come first,
  // because back() needs an element.
  if (!run.boots.empty() && run.boots.back().choice.target == sim::BootTarget::kNoDct) {
    fprintf(stderr, "extractor-sim: the device has no valid DCT; provision it with "
                    "tools/flash %s put-factory IMAGE\n", opt.state_dir.c_str());
    return 1;
  }
  // What is left when no cause above applied, for example when the boots allowed by --boots are
  // used up before the application starts.
  if (!run.settled) {
    fprintf(stderr, "extractor-sim: the device did not settle in its application\n");
    return 1;
  }
  return 0;
}
