// Time the chip's core takes for the firmware's heavy computation, which
// the simulators run natively in no virtual time: the instructions the
// firmware's unit program retires on the emulated core (target_costs.h,
// made by tools/target-units) at the build's clock and cycles per
// instruction (the build settings TARGET_CPU_MHZ and TARGET_CPU_CPI).
#pragma once

#include <cmath>
#include <cstdint>

#include "target_costs.h"

namespace sim::compute {

constexpr double kCpuMhz = TARGET_CPU_MHZ;
constexpr double kCyclesPerInstruction = TARGET_CPU_CPI;
static_assert(kCpuMhz > 0 && kCyclesPerInstruction > 0);
constexpr double kMiB = 1024.0 * 1024.0;

// Nanoseconds of a count of instructions, which may be a fraction.
inline uint64_t InstructionsNs(double instructions) {
  return static_cast<uint64_t>(std::llround(instructions * kCyclesPerInstruction * 1000.0 / kCpuMhz));
}
inline uint64_t Crc32Ns(uint64_t bytes) {
  return InstructionsNs(static_cast<double>(target_costs::kCrc32PerMib) * bytes / kMiB);
}
inline uint64_t Sha256Ns(uint64_t bytes) {
  return InstructionsNs(static_cast<double>(target_costs::kSha256PerMib) * bytes / kMiB);
}
inline uint64_t SignatureVerifyNs() {
  return InstructionsNs(static_cast<double>(target_costs::kEcdsaP256Verify));
}
// The TLS client's part of a handshake: its set-up for the connection and
// every handshake step, a full one (key exchange, the server's chain and
// name checked) or one that resumes a session by ticket or by session ID.
// The server's part runs on the server's machine.
enum class Handshake { kFull, kResumedByTicket, kResumedBySessionId };
inline uint64_t TlsHandshakeNs(Handshake kind) {
  const uint64_t instructions = kind == Handshake::kFull ? target_costs::kTlsFullHandshake
                                : kind == Handshake::kResumedByTicket
                                    ? target_costs::kTlsResumedHandshake
                                    : target_costs::kTlsResumedSessionId;
  return InstructionsNs(static_cast<double>(instructions));
}

}  // namespace sim::compute
