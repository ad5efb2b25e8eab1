// A service tool on the console line, scripted by the fuzz input: chunks of
// bytes, each sent a number of milliseconds after the chunk before it, or
// after the device's next acknowledgement (the byte 0x01 sent on its own),
// as the real tools pace a download.
// Input, per chunk: a control byte (bit 7: wait for the acknowledgement;
// bits 0-6: the gap in milliseconds), a 16-bit little-endian length (taken
// modulo max_chunk + 1) and the chunk's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core_world.h"
#include "input_reader.h"

namespace fuzz {

// Reads the whole script from `in` and starts it at the world's present
// time; the line and its receive buffer are emptied first.
void StartSerialTool(sim::CoreWorld& w, InputReader& in, size_t max_chunk);
// Stops the tool: what it has not sent yet is dropped, the line emptied.
void StopSerialTool(sim::CoreWorld& w);
// Every byte of the script, in the order the tool sends them.
const std::vector<uint8_t>& SerialToolBytes();
// Whether the device lost bytes of the script (its receive buffer full).
bool SerialToolBytesLost(const sim::CoreWorld& w);

}  // namespace fuzz
