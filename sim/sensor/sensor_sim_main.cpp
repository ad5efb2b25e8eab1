// sensor-sim: runs the sensor-app firmware on the simulated board.
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "console.h"
#include "runner.h"
#include "sim_cli.h"
#include "state.h"

namespace {

// Turns the command line into a RunOptions and hands the whole run to RunDevice. The loop mostly
// stores values and checks each one alone; the rules that join several options (a state directory
// is required, --for without --wakes, --pty without --realtime) come after it, so the order of
// options does not matter. The pseudo-terminal is opened next, because the run needs its
// descriptor for the console. A rejected value ends with 2, a failed terminal or run with 1.
constexpr char kTool[] = "sensor-sim";
constexpr char kUsageLine[] =
    "usage: sensor-sim --state DIR [--wakes N | --for TIME] [--scenario FILE] [options]";

void Usage(FILE* f) {
  fprintf(f, "%s\n", kUsageLine);
  fputs(
      "\n"
      "Runs N wakes of the presence detector kept in DIR on the simulated board.\n"
      "DIR is created on first use, which is a power-on of a new device; it keeps\n"
      "what lives outside the Wi-Fi chip (co-processor, NFC tag, climate sensor,\n"
      "virtual clock) between wakes and between runs, and the trace of the last run\n"
      "(trace.log, trace.vcd).\n"
      "\n"
      "The device's console goes to standard output byte for byte; after each wake\n"
      "one summary line (reset cause, next wake in seconds, back-off counter, time\n"
      "awake, charge drawn until the next wake) goes to standard error, and at the\n"
      "end a line with the run's average current and the battery life it gives.\n"
      "\n"
      "options:\n"
      "  --state DIR       the device's state directory (required)\n"
      "  --wakes N         number of starts of the firmware to run (default 1)\n"
      "  --for TIME        run wakes until the next one lies TIME after the start\n"
      "                    of the run (90, 10m, 2h, 1d, ...); with --wakes, at\n"
      "                    most N of them\n"
      "  --scenario FILE   set-up and timed events (format in the README)\n"
      "  --power-on        the next start is a power-on (battery re-inserted)\n"
      "  --realtime        run in real time instead of virtual time\n"
      "  --pty             console on a pseudo-terminal (its path is printed on\n"
      "                    standard error) instead of standard output; the device\n"
      "                    starts once a tool has opened it. Implies nothing\n"
      "                    about timing, combine with --realtime for a tool\n"
      "                    (without it the run says what it will be)\n"
      "  --server HOST=ADDR:PORT\n"
      "                    the device's connections to port 443 of HOST reach\n"
      "                    ADDR:PORT (a loopback address); kept in DIR, may repeat\n"
      "  --energy FILE     write each wake's charge, state by state, and its current\n"
      "                    over time to FILE as JSON (tools/energy plots it)\n"
      "  --no-trace        do not write trace.log and trace.vcd\n"
      "  --debug-wake N    wake N's process waits for a debugger before the firmware\n"
      "                    starts, and prints its process id for gdb -p\n"
      "  --version         the simulator's version\n"
      "  -h, --help        this text\n"
      "\n"
      "A mistake on the command line is the usage line and the reason on standard\n"
      "error, exit code 2; a failed run exits with 1.\n",
      f);
}

}  // namespace

int main(int argc, char** argv) {
  sim::RunOptions opt;
  bool use_pty = false;
  // Kept apart from opt.wakes, which cannot show whether its value was asked for; the --for rule
  // below depends on the difference.
  bool wakes_given = false;
  // With a null flag pointer, getopt_long returns the letter in the last column, so these letters
  // are only labels for the switch. Apart from h none is a short option, since the option string
  // below lists h alone: -s is refused. The zero entry ends the table.
  static const option kLong[] = {
      {"state", required_argument, nullptr, 's'},   {"wakes", required_argument, nullptr, 'n'},
      {"scenario", required_argument, nullptr, 'c'}, {"power-on", no_argument, nullptr, 'p'},
      {"realtime", no_argument, nullptr, 'r'},      {"pty", no_argument, nullptr, 't'},
      {"no-trace", no_argument, nullptr, 'x'},      {"help", no_argument, nullptr, 'h'},
      {"for", required_argument, nullptr, 'f'},     {"server", required_argument, nullptr, 'S'},
      {"energy", required_argument, nullptr, 'e'},   {"version", no_argument, nullptr, 'V'},
      {"debug-wake", required_argument, nullptr, 'D'},
      {nullptr, 0, nullptr, 0}};
  int c;
  opterr = 0;  // the reason is reported below, after the usage line
  // The leading colon makes a missing argument come back as ':' instead of '?'. Both reach the
  // default case, where they can be told apart for the message.
  while ((c = getopt_long(argc, argv, ":h", kLong, nullptr)) != -1) {
    switch (c) {
      case 's': opt.state_dir = optarg; break;
      case 'n': {
        char* end = nullptr;
        const long n = strtol(optarg, &end, 10);
        // Bad input fails one of these tests: "10x" stops at the x, an empty argument gives 0, and
        // an overflowing one gives LONG_MAX, which is above the limit. The upper bound also keeps
        // the cast to int exact.
        if (*end != '\0' || n < 1 || n > 1000000) {
          fprintf(stderr, "sensor-sim: --wakes takes a number from 1 to 1000000\n");
          return 2;
        }
        opt.wakes = static_cast<int>(n);
        wakes_given = true;
        break;
      }
      case 'f':
        // Zero is refused because for_us == 0 stands for "no --for given" when the wake limit is
        // chosen below.
        if (!sim::ParseDuration(optarg, &opt.for_us) || opt.for_us == 0) {
          fprintf(stderr, "sensor-sim: --for takes a time such as 90, 10m, 2h or 1d, within the "
                          "clock's range (%llu days)\n",
                  static_cast<unsigned long long>(sim::kClockLimitUs / 86400000000ull));
          return 2;
        }
        break;
      case 'D': {
        char* end = nullptr;
        const long n = strtol(optarg, &end, 10);
        if (*end != '\0' || n < 1 || n > 1000000) {
          fprintf(stderr, "sensor-sim: --debug-wake takes a wake number from 1 to 1000000\n");
          return 2;
        }
        opt.debug_wake = static_cast<int>(n);
        break;
      }
      case 'c': opt.scenario_path = optarg; break;
      case 'e': opt.energy_path = optarg; break;
      case 'p': opt.power_on = true; break;
      case 'r': opt.realtime = true; break;
      case 't': use_pty = true; break;
      case 'x': opt.trace = false; break;
      case 'S':
        // Each --server adds to the same opt.servers, so repeated options accumulate.
        if (!sim::AddHostMapping(optarg, &opt.servers)) {
          fprintf(stderr, "sensor-sim: --server takes HOST=ADDR:PORT with a loopback address\n");
          return 2;
        }
        break;
      // Help that was asked for is a result, so it goes to standard output and ends with 0, even
      // without --state.
      case 'h': Usage(stdout); return 0;
      case 'V': sim::PrintVersion(kTool); return 0;
      // For an unknown long option optopt is 0, so the argument just scanned is passed along to
      // name it.
      default: return sim::UsageError(kTool, kUsageLine, sim::OptionProblem(c, optopt, argv[optind - 1]));
    }
  }
  // getopt_long moves words that are not options to the end, so anything left here is a stray
  // argument, and the first one is named.
  if (optind != argc)
    return sim::UsageError(kTool, kUsageLine, std::string("unexpected argument '") + argv[optind] + "'");
  if (opt.state_dir.empty()) return sim::UsageError(kTool, kUsageLine, "--state DIR is required");
  // With --for alone the time should end the run, so the wake count rises to the largest value
  // --wakes takes. It still acts as a cap.
  if (opt.for_us && !wakes_given) opt.wakes = 1000000;
  if (use_pty) {
    const int fd = sim::OpenConsolePtyFor("sensor-sim");
    if (fd < 0) return 1;
    // A terminal works in both directions, so one descriptor serves as console input and output.
    opt.console_out_fd = opt.console_in_fd = fd;
  }
  // After the terminal's path, which a tool reads from the first line.
  sim::AnnounceIfNew(kTool, opt.state_dir, "a new device, its first start a power-on");
  if (use_pty && !opt.realtime)
    sim::WarnPtyWithoutRealtime(kTool);
  std::string error;
  if (!sim::RunDevice(opt, nullptr, &error)) {
    fprintf(stderr, "sensor-sim: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
