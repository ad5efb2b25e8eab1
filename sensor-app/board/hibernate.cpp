#include "board/hibernate.h"

namespace board {

namespace {
// The chip powers down within a few slow-clock cycles of the request; still
// running after this long means the request did not take.
constexpr uint32_t kHibernateSettleUs = 1000;
}  // namespace

uint32_t ChipControlRead(uint32_t index) {
  RegWrite32(kChipControlAddress, index);
  return RegRead32(kChipControlData);
}

void ChipControlWrite(uint32_t index, uint32_t value) {
  RegWrite32(kChipControlAddress, index);
  RegWrite32(kChipControlData, value);
}

ResultCode Hibernate(uint32_t wake_count) {
  ChipControlWrite(kChipControlWakeCount, wake_count);
  const uint32_t power = ChipControlRead(kChipControlPower);
  ChipControlWrite(kChipControlPower, power | kPowerHibernateBit);
  BusyWaitUs(kHibernateSettleUs);
  return kHibernateFailed;
}

}  // namespace board
