/*
 * Formats the messages the simulators' command lines share: version text goes to standard output,
 * mistakes and notices to standard error, so that output read by another program stays free of
 * them.
 */
#include "sim_cli.h"

#include <sys/stat.h>

#include <cstdio>

#include FIRMWARE_BUILD_CONFIG

namespace sim {

int UsageError(const char* tool, const char* usage_line, const std::string& message) {
  fprintf(stderr, "%s\n%s: %s\n", usage_line, tool, message.c_str());
  return kExitUsage;
}

// optopt is 0 for an unknown long option, which is then named by word; a short option is named by
// its letter, so 'x' gives "unknown option '-x'". A null word counts as empty.
std::string OptionProblem(int c, int optopt, const char* word) {
  const std::string w = word ? word : "";
  if (c == ':') return w + " needs a value";
  if (optopt != 0) return std::string("unknown option '-") + static_cast<char>(optopt) + "'";
  return "unknown option '" + w + "'";
}

void PrintVersion(const char* tool) {
  printf("%s %d.%d.%d.%d\n", tool, build::kFwMajor, build::kFwMinor, build::kFwPatch, build::kFwBuild);
}

void AnnounceIfNew(const char* tool, const std::string& dir, const char* what) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) return;
  fprintf(stderr, "%s: %s does not exist yet: %s\n", tool, dir.c_str(), what);
}

void WarnPtyWithoutRealtime(const char* tool) {
  fprintf(stderr,
          "%s: --pty without --realtime: once a tool opens the terminal the device runs in virtual "
          "time, as fast as it can, and its waits for console input end at once; add --realtime to "
          "work with it from a tool\n",
          tool);
}

}  // namespace sim
