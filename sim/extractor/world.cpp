#include "world.h"

#include <cstdio>
#include <cstdlib>

namespace sim {

namespace {
ExtractorWorld* g_current = nullptr;
}  // namespace

ExtractorWorld& ExtractorCurrent() {
  if (!g_current) {
    fprintf(stderr, "sim: extractor platform used without a simulated world\n");
    abort();
  }
  return *g_current;
}

void SetExtractorCurrent(ExtractorWorld* world) { g_current = world; }

}  // namespace sim
