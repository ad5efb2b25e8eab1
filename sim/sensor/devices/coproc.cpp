#include "coproc.h"

#include "bsl_loader.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sim {

namespace {
void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
}  // namespace

bool Coproc::Answers(uint64_t now_us) const {
  return !in_reset && !in_bootloader && has_program && now_us >= ready_at_us;
}

uint32_t Coproc::Clock(uint64_t now_us) const {
  // The clock is an offset plus whole seconds of virtual time, so nothing has to tick.
  return regs.rtc_at_zero + static_cast<uint32_t>(now_us / 1000000);
}

void Coproc::SetClock(uint64_t now_us, uint32_t seconds) {
  // Unsigned wrap-around makes any setting work: 3 set at 5 s stores 2^32 - 2, and Clock adds 5 to
  // get 3 again.
  regs.rtc_at_zero = seconds - static_cast<uint32_t>(now_us / 1000000);
}

void Coproc::ChangePresence(uint64_t now_us, uint8_t present) {
  // Without firmware nothing watches the sensor.
  if (!has_program) return;
  regs.present = present;
  regs.presence_time = Clock(now_us);
  RaiseWakeFlag(0x01);
}

void Coproc::RaiseWakeFlag(uint8_t flag) {
  // Without firmware no flag is kept and the wake line stays low.
  if (!has_program) return;
  regs.wake_flags |= flag;
  wake_requested = true;
}

void Coproc::OnLines(uint64_t now_us, bool reset_held, bool test_high) {
  // While reset is held only the state is noted; the start-up below runs once, on the first call
  // after release.
  if (reset_held) {
    in_reset = true;
    return;
  }
  if (in_reset) {
    // Leaving reset: the ROM loader starts when the test line is high.
    in_reset = false;
    // With a loader attached its own active state decides and the test line level is not looked
    // at.
    in_bootloader = loader ? loader->active : test_high;
    if (!in_bootloader) RunProgram();
    ready_at_us = now_us + kBootUs;
    selected_ = -1;
  }
}

void Coproc::RunProgram() {
  // Without a loader there is no memory to inspect, so has_program and the version stay as they
  // were.
  if (!loader) return;
  const ProgramInfo program = loader->Identify();
  has_program = program.valid;
  if (program.valid) memcpy(regs.version, program.version, sizeof(regs.version));
}

void Coproc::SetVoltages(double vcc, double vbat) {
  // The battery word is scaled by the already rounded reference: Vcc 3.0 V gives 307.2, so 307,
  // and Vbat 3.0 V then gives 3.0 * 307 / 1.8 = 511.7, so 512.
  const double ref = std::clamp(std::round(1024.0 * 0.9 / vcc), 1.0, 1023.0);
  const double bat = std::clamp(std::round(vbat * ref / 1.8), 0.0, 1023.0);
  regs.battery_ref = static_cast<uint16_t>(ref);
  regs.battery_bat = static_cast<uint16_t>(bat);
}

bool Coproc::Write(uint64_t now_us, const uint8_t* data, size_t len) {
  if (len == 0) return true;
  const uint8_t cmd = data[0];
  if (len == 1) {
    switch (cmd) {
      case 0x00: case 0x04: case 0x07: case 0x09: case 0x0A:
      case 0x0B: case 0x0C: case 0x0D: case 0x0E:
        // The selection outlasts a read, so the same register can be read again without a new
        // index write.
        selected_ = cmd;
        return true;
      default:
        return false;
    }
  }
  switch (cmd) {
    case 0xC8:  // LED pattern
    case 0xC9:  // voltage display
    case 0xCB:  // noise level
      if (len != 2) return false;
      commands.push_back({now_us, cmd, data[1]});
      // The noise level is recorded like the other two but shows nothing, so on_display is not
      // told.
      if (cmd != 0xCB && on_display) on_display(now_us);
      return true;
    case 0xCC:
      if (len != 2 || data[1] > 15) return false;
      regs.backoff = data[1];
      return true;
    case 0xCD:
      if (len != 7) return false;
      memcpy(regs.bssid, data + 1, 6);
      return true;
    case 0xCE:
      if (len != 2) return false;
      regs.channel = data[1];
      return true;
    default:
      return false;
  }
}

bool Coproc::Read(uint64_t now_us, uint8_t* out, size_t len) {
  uint8_t reply[8];
  size_t n = 0;
  switch (selected_) {
    case 0x00: memcpy(reply, regs.version, 4); n = 4; break;
    case 0x04:
      // The high bytes go out as the words hold them: only their two low
      // bits belong to the 10-bit conversions, the reader masks the rest.
      reply[0] = static_cast<uint8_t>(regs.battery_ref >> 8);
      reply[1] = static_cast<uint8_t>(regs.battery_ref);
      reply[2] = static_cast<uint8_t>(regs.battery_bat >> 8);
      reply[3] = static_cast<uint8_t>(regs.battery_bat);
      n = 4;
      break;
    case 0x07: PutBe32(reply, Clock(now_us)); n = 4; break;
    case 0x09: reply[0] = regs.present; PutBe32(reply + 1, regs.presence_time); n = 5; break;
    // Reading clears the flags, so a second read gives 0 until a new one is raised.
    case 0x0A: reply[0] = regs.wake_flags; regs.wake_flags = 0; n = 1; break;
    case 0x0B: reply[0] = regs.usb; n = 1; break;
    case 0x0C: reply[0] = regs.backoff; n = 1; break;
    case 0x0D: memcpy(reply, regs.bssid, 6); n = 6; break;
    case 0x0E: reply[0] = regs.channel; n = 1; break;
    default: return false;  // no register selected
  }
  // A longer read than the register clocks out idle bytes.
  for (size_t i = 0; i < len; ++i) out[i] = i < n ? reply[i] : 0xFF;
  return true;
}

}  // namespace sim
