// The runner of unit.h over the emulator's semihosting calls (the trap is
// "svc 0xab" in Thumb state) and the core's performance monitor.
#include "unit.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace unit {
namespace {

enum : uint32_t {
  kSysOpen = 0x01,
  kSysClose = 0x02,
  kSysWrite0 = 0x04,
  kSysRead = 0x06,
  kSysFlen = 0x0C,
  kSysExitExtended = 0x20,
};
constexpr uint32_t kApplicationExit = 0x20026;

uint32_t Semihost(uint32_t op, const void* arg) {
  register uint32_t r0 asm("r0") = op;
  register const void* r1 asm("r1") = arg;
  asm volatile("svc 0xab" : "+r"(r0) : "r"(r1) : "memory");
  return r0;
}

const char* g_case = "";
int g_failures = 0;  // of the running case

void StartCounter() {
  uint32_t pmcr;
  asm volatile("mrc p15, 0, %0, c9, c12, 0" : "=r"(pmcr));
  pmcr |= 1u;  // enable
  asm volatile("mcr p15, 0, %0, c9, c12, 0" ::"r"(pmcr));
  asm volatile("mcr p15, 0, %0, c9, c12, 5" ::"r"(0u));     // select counter 0
  asm volatile("mcr p15, 0, %0, c9, c13, 1" ::"r"(0x08u));  // event: instruction retired
  asm volatile("mcr p15, 0, %0, c9, c12, 1" ::"r"(1u));     // start counter 0
}

}  // namespace

void Print(const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  Semihost(kSysWrite0, line);
}

void Fail(const char* file, int line, const char* what) {
  ++g_failures;
  Print("%s:%d: %s: %s\n", file, line, g_case, what);
}

bool Check(bool ok, const char* file, int line, const char* expr) {
  if (!ok) Fail(file, line, expr);
  return ok;
}

bool CheckEq(uint64_t got, uint64_t want, const char* file, int line, const char* expr) {
  if (got == want) return true;
  char what[160];
  snprintf(what, sizeof(what), "%s is 0x%llx, not 0x%llx", expr,
           static_cast<unsigned long long>(got), static_cast<unsigned long long>(want));
  Fail(file, line, what);
  return false;
}

bool CheckStrEq(const char* got, const char* want, const char* file, int line, const char* expr) {
  if (got != nullptr && want != nullptr && strcmp(got, want) == 0) return true;
  char what[200];
  snprintf(what, sizeof(what), "%s is \"%s\", not \"%s\"", expr, got ? got : "(null)",
           want ? want : "(null)");
  Fail(file, line, what);
  return false;
}

bool ReadFile(const char* name, uint8_t* buffer, size_t room, size_t* len) {
  const uint32_t open[3] = {reinterpret_cast<uint32_t>(name), 1 /* "rb" */, strlen(name)};
  const uint32_t handle = Semihost(kSysOpen, open);
  if (handle == UINT32_MAX) return false;
  const uint32_t flen = Semihost(kSysFlen, &handle);
  bool ok = flen != UINT32_MAX && flen <= room;
  if (ok) {
    const uint32_t read[3] = {handle, reinterpret_cast<uint32_t>(buffer), flen};
    ok = Semihost(kSysRead, read) == 0;  // the bytes not read
    *len = flen;
  }
  Semihost(kSysClose, &handle);
  return ok;
}

uint32_t Instructions() {
  uint32_t count;
  asm volatile("mcr p15, 0, %0, c9, c12, 5" ::"r"(0u));
  asm volatile("mrc p15, 0, %0, c9, c13, 2" : "=r"(count));
  return count;
}

void Measure(const char* what, uint32_t instructions) {
  Print("measure %s %lu instructions\n", what, static_cast<unsigned long>(instructions));
}

void RunAll(const Case* cases, size_t count) {
  StartCounter();
  int passed = 0;
  int failed = 0;
  for (size_t i = 0; i < count; ++i) {
    g_case = cases[i].name;
    g_failures = 0;
    cases[i].run();
    Print("%s: %s\n", cases[i].name, g_failures == 0 ? "ok" : "FAILED");
    (g_failures == 0 ? passed : failed) += 1;
  }
  Print("%d passed, %d failed\n", passed, failed);
  const uint32_t status[2] = {kApplicationExit, failed == 0 ? 0u : 1u};
  Semihost(kSysExitExtended, status);
  for (;;) {
  }
}

}  // namespace unit
