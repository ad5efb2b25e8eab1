// A small test runner for firmware units built for the chip and run on an
// emulated core with semihosting: the console, fixture files and the exit
// status go through the emulator, and the core's own instruction counter
// measures what a piece of code costs. No heap: every case is a plain
// function, every message a fixed buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace unit {

struct Case {
  const char* name;
  void (*run)();
};

// Runs every case, prints "NAME: ok" or "NAME: FAILED" for each and then
// "N passed, M failed", and ends the program with status 0 only when none
// failed.
[[noreturn]] void RunAll(const Case* cases, size_t count);

// Records a failed check of the running case (with where it is).
void Fail(const char* file, int line, const char* what);
bool Check(bool ok, const char* file, int line, const char* expr);
bool CheckEq(uint64_t got, uint64_t want, const char* file, int line, const char* expr);
bool CheckStrEq(const char* got, const char* want, const char* file, int line, const char* expr);

// printf-style output on the emulator's console.
void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A whole file of the working folder into buffer (at most room bytes);
// false when it cannot be read or does not fit. *len is its size.
bool ReadFile(const char* name, uint8_t* buffer, size_t room, size_t* len);

// Instructions the core has retired (its performance monitor's counter,
// exact under the emulator's instruction counting), for Measure.
uint32_t Instructions();
// Prints "measure WHAT N instructions" for the costs table.
void Measure(const char* what, uint32_t instructions);

}  // namespace unit

#define UNIT_CHECK(expr) unit::Check((expr), __FILE__, __LINE__, #expr)
#define UNIT_CHECK_EQ(got, want) \
  unit::CheckEq(static_cast<uint64_t>(got), static_cast<uint64_t>(want), __FILE__, __LINE__, #got)
#define UNIT_CHECK_STREQ(got, want) unit::CheckStrEq((got), (want), __FILE__, __LINE__, #got)
