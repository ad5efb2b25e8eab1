// The Wi-Fi chip's own registers: the chip-control block behind its index
// and data addresses, with the hibernation request, and the reset causes it
// records across starts.
#include <cstdio>
#include <string>

#include "world.h"

namespace sim {

namespace {
// Pads to at least eight digits; a full 64-bit value needs 19 bytes with prefix and terminator, so
// the buffer is large enough.
std::string Hex32(uint64_t v) {
  char b[24];
  snprintf(b, sizeof(b), "0x%08llx", static_cast<unsigned long long>(v));
  return b;
}
}  // namespace

uint32_t World::NextResetCause(WakeEnd end) const {
  switch (end) {
    case WakeEnd::kHibernate: return reset_cause | chip::kCauseHibernate;
    case WakeEnd::kWatchdog: return reset_cause | chip::kCauseWatchdog;
    // The chip's supply failed: it starts again from power-on, with no
    // cause recorded.
    case WakeEnd::kPowerCut: return 0;
    default: return reset_cause;
  }
}

uint32_t World::ChipRead(uintptr_t address) {
  if (address == chip::kIndexAddress) return chip_index;
  // The index was stored unchecked, so it is bounded here; past the last register the read gives 0
  // without a trace note.
  if (address == chip::kDataAddress) return chip_index < chip::kRegisters ? chip_regs[chip_index] : 0;
  trace.Note(now_us, "register read at " + Hex32(address) + ": nothing answers there");
  return 0;
}

void World::ChipWrite(uintptr_t address, uint32_t value) {
  if (address == chip::kIndexAddress) {
    chip_index = value;
    return;
  }
  if (address != chip::kDataAddress) {
    trace.Note(now_us, "register write of " + Hex32(value) + " at " + Hex32(address) +
                           ": nothing answers there");
    return;
  }
  if (chip_index >= chip::kRegisters) {
    trace.Note(now_us, "chip-control write of " + Hex32(value) + " to register " +
                           std::to_string(chip_index) + ": no such register");
    return;
  }
  const bool hibernate = chip_index == chip::kRegPower && (value & chip::kHibernateBit);
  if (!hibernate) {
    chip_regs[chip_index] = value;
    return;
  }
  at_hibernate.requested = true;
  at_hibernate.i2c_released = !bus.initialised && !bus.configured;
  at_hibernate.console_released = !console.initialised;
  at_hibernate.nfc_power = Level(line::kNfcPower);
  at_hibernate.aux = Level(line::kAux);
  at_hibernate.power_state = power_state;
  at_hibernate.log_facility_up = log_facility_up;
  at_hibernate.reset_cause_cleared = reset_cause_cleared;
  at_hibernate.wake_count = chip_regs[chip::kRegWakeCount];
  at_hibernate.http_released = HttpClientReleased();
  const uint32_t lost = chip::kPowerRegisterReset & ~value;
  chip_regs[chip::kRegPower] = value & ~chip::kHibernateBit;
  if (lost != 0) {
    trace.Note(now_us, "hibernation request with register 11 = " + Hex32(value) +
                           " clears bits " + Hex32(lost) + " the chip needs: it stays awake");
    return;
  }
  if (hibernate_fails || hibernation_refused) {
    trace.Note(now_us, "hibernation request ignored");
    return;
  }
  // The chip goes down a few slow-clock cycles after the request; what the
  // firmware does until then still happens.
  Schedule(now_us + chip::kPowerDownUs, [this] { EndWake(WakeEnd::kHibernate); });
}

}  // namespace sim
