// Model of the low-power co-processor at 0x4B: register protocol (index
// write, then a read of the reply), real-time clock, presence state, wake
// flags, battery conversions and the values it keeps for the Wi-Fi chip.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bus.h"

namespace sim {

class BslLoader;

// What the co-processor keeps; survives the chip's hibernation and is saved
// in the state directory.
struct CoprocRegisters {
  uint8_t version[4] = {0, 10, 5, 4};
  // 10-bit conversions in bits 0-9; bits 10-15 are sent as they are.
  uint16_t battery_ref = 307;   // reference conversion (Vcc 3.0 V)
  uint16_t battery_bat = 512;   // battery conversion (Vbat 3.0 V)
  uint32_t rtc_at_zero = 0;     // clock seconds at virtual time 0
  uint8_t present = 0;
  uint32_t presence_time = 0;   // clock seconds of the last change
  uint8_t wake_flags = 0;       // cleared when read
  uint8_t usb = 0;
  uint8_t backoff = 0;
  uint8_t bssid[6] = {};
  uint8_t channel = 0;
};

// A command the co-processor received, for inspection.
struct CoprocCommand {
  uint64_t t_us;
  uint8_t command;
  uint8_t argument;
};

class Coproc : public I2cDevice {
 public:
  static constexpr uint8_t kAddress = 0x4B;
  static constexpr uint64_t kBootUs = 20000;  // from reset release to first answer

  CoprocRegisters regs;
  std::vector<CoprocCommand> commands;  // LED patterns, noise levels, voltage displays
  bool in_reset = false;
  bool in_bootloader = false;           // runs its loader instead of its program
  // Its program memory; without one, release with the test line high starts
  // the loader.
  const BslLoader* loader = nullptr;
  bool has_program = true;              // a program it can run (else silent)
  uint64_t ready_at_us = 0;
  // Set when the co-processor raises its wake line towards the chip.
  bool wake_requested = false;
  // Told when it starts showing an LED pattern or a voltage display.
  std::function<void(uint64_t t_us)> on_display;

  uint8_t Address() const override { return kAddress; }
  bool Answers(uint64_t now_us) const override;
  bool Write(uint64_t now_us, const uint8_t* data, size_t len) override;
  bool Read(uint64_t now_us, uint8_t* out, size_t len) override;
  // A broken-off index write leaves no register selected.
  void WriteFailed() override { selected_ = -1; }

  uint32_t Clock(uint64_t now_us) const;
  void SetClock(uint64_t now_us, uint32_t seconds);
  // The presence sensor reports a change: register update, flag, wake.
  void ChangePresence(uint64_t now_us, uint8_t present);
  // A due full measurement or the co-processor's own watchdog.
  void RaiseWakeFlag(uint8_t flag);
  // Reset lines (12 and 0) and test line (14) as the chip drives them.
  void OnLines(uint64_t now_us, bool reset_held, bool test_high);
  // Starts what the memory holds: its version, or silence without a program.
  void RunProgram();
  // Sets the conversion words for the given voltages.
  void SetVoltages(double vcc, double vbat);

 private:
  int selected_ = -1;
};

}  // namespace sim
