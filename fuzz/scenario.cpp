// The sensor simulator's scenario reader (ParseScenario, which checks every
// item on a scratch board): the input is the scenario's text; the files it
// names are looked up beside the committed scenarios.
// Oracle: a scenario is read or refused with its reason; never a crash, a
// hang or an exception escaping.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return -1;
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Device files (a terminal, a pipe) would wait for input: not what a
  // scenario names.
  for (const char* dir : {"dev/", "proc/", "sys/", "run/"})
    if (text.find(dir) != std::string::npos) return -1;
  sim::Scenario scenario;
  std::string error;
  if (!sim::ParseScenario(text, FUZZ_SCENARIO_DIR, &scenario, &error) && error.empty()) {
    fprintf(stderr, "scenario: refused without a reason\n");
    abort();
  }
  return 0;
}
