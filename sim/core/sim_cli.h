// The simulators' command line keeps to the host tools' convention: a
// mistake is the usage line and one line `tool: message` on standard error
// with exit code 2; --version prints `tool VERSION`, the firmware's release.
#pragma once

#include <string>

namespace sim {

constexpr int kExitUsage = 2;

// Prints the usage line and `tool: message`; returns kExitUsage.
int UsageError(const char* tool, const char* usage_line, const std::string& message);
// The reason getopt_long stopped at argv[index - 1] ('?' unknown option,
// ':' a value missing).
std::string OptionProblem(int c, int optopt, const char* word);
// `tool 1.2.3.4` on standard output.
void PrintVersion(const char* tool);
// A state directory that does not exist yet is a new device: says so on
// standard error, with what the simulator makes of it.
void AnnounceIfNew(const char* tool, const std::string& dir, const char* what);

// What --pty means without --realtime, on standard error.
void WarnPtyWithoutRealtime(const char* tool);

}  // namespace sim
