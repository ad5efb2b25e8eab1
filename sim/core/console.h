// The console UART as both images' backends drive it: bytes out go to the
// console log, the trace and the console descriptor (standard output or a
// pseudo-terminal); bytes in come from the scenario's timed input or from
// the console descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core_world.h"

namespace sim {

// Sends the bytes (the caller checks that the UART is up).
void ConsoleSend(CoreWorld& w, const uint8_t* data, size_t len);
// Copies what has arrived by now, at most max bytes; never waits.
size_t ConsoleTakeArrived(CoreWorld& w, uint8_t* out, size_t max);
// Waits until count bytes have arrived or the virtual clock reaches
// deadline_us; returns how many arrived (in out).
size_t ConsoleReceive(CoreWorld& w, uint8_t* out, size_t count, uint64_t deadline_us);

// Puts what has been sent by now (scripted, or read from the console
// descriptor, stamped t_us) on the line and moves what has arrived into the
// receive buffer.
void ConsolePump(CoreWorld& w, uint64_t t_us);

// A pseudo-terminal in raw mode for the console; returns its descriptor
// (non-blocking) and its path in *name, or -1.
int OpenConsolePty(std::string* name);
// The same for a program's --pty: says on standard error where the console
// is, then waits until a tool has opened it (as a technician connects the
// cable before powering the device), so that the tool sees everything the
// device prints; or says why there is none (-1).
int OpenConsolePtyFor(const char* program);

}  // namespace sim
