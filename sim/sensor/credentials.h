// The provisioned credential store as it lies in the serial flash: the
// file store at 0x7F0000, four slots 3500 bytes apart, each a marker byte
// 0xAA, a big-endian 16-bit length and the content (what the extractor's
// serial download stores there).
#pragma once

#include <cstdint>
#include <string>

#include "serial_flash.h"

namespace sim {

constexpr uint32_t kFileStoreOffset = 0x7F0000;
constexpr uint32_t kFileStoreSize = 0x10000;
constexpr uint32_t kCredentialSlotSize = 3500;
constexpr int kCredentialSlots = 4;

// Slot number of radius-ca, radius-cert, radius-key or tls-ca; -1 otherwise.
int CredentialSlotByName(const std::string& name);
// Room for content in one slot (the slot less its 3-byte header).
constexpr uint32_t CredentialRoom() { return kCredentialSlotSize - 3; }
// Stores content in the slot with its marker and length; the other bytes of
// the flash stay as they are.
bool StoreCredential(SerialFlash* flash, int slot, const std::string& content, std::string* error);

}  // namespace sim
