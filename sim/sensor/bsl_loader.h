// The co-processor's program memory and its ROM bootstrap loader, reached
// over the chip's second UART. The loader starts only after the entry
// sequence on the reset and test lines; it checks every frame (start byte,
// length, CRC), opens with the 32-byte password (the content of the vector
// area, so 0xFF x 32 on an erased part; a wrong one erases everything),
// programs like flash (bits only go from 1 to 0) and answers each frame at
// 9600 baud with even parity (11 bits a byte).
//
// This file also models the chip's end of the link: the transmit FIFO (64
// bytes; what fits goes at once without an event, the rest is taken from the
// caller's buffer as the FIFO drains and the transmit-done event follows its
// last byte), the receive FIFO, the pending asynchronous read and its
// receive-done event (when the count is reached, or when the line goes idle
// after a shorter reply).
//
// The simulator cannot run the co-processor's program. It recognises one by
// an identification block at the reset entry: "CPFW", the version (4 bytes),
// the program length and the CRC-16 of the program after the block (both
// u16 LE). An erased, half-written or unrecognised program does not answer.
#pragma once

#include <array>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "board/board.h"

namespace sim {

class World;

// Faults on demand (scenario "set bsl.fault ...").
// kStaysLocked: the password is answered as usual, but the loader stays
// locked. kLoseReply: the reply to the frame after fault_frame is lost, once.
// kNoise: the frame after fault_frame reaches the loader with one bit
// flipped, once (it answers with its CRC error). kIgnoresWrite: the data
// write after fault_frame is answered as done but programs nothing, once.
enum class BslFault { kNone, kNoReply, kCorruptReadBack, kStaysLocked, kLoseReply, kNoise,
                      kIgnoresWrite };
constexpr BslFault kBslFaults[] = {BslFault::kNone,        BslFault::kNoReply,
                                   BslFault::kCorruptReadBack, BslFault::kStaysLocked,
                                   BslFault::kLoseReply,   BslFault::kNoise,
                                   BslFault::kIgnoresWrite};
const char* BslFaultName(BslFault fault);
// Faults that name the frame they follow (fault_frame).
bool BslFaultCounted(BslFault fault);

struct ProgramInfo {
  bool valid = false;
  uint8_t version[4] = {};
};

class BslLoader {
 public:
  static constexpr uint32_t kFlashStart = 0xC000;
  static constexpr uint32_t kFlashSize = 0x4000;  // to 0xFFFF
  static constexpr uint32_t kVectorStart = 0xFF80;
  static constexpr uint32_t kPasswordStart = 0xFFE0;
  static constexpr uint32_t kBaud = 9600;
  static constexpr uint32_t kBitsPerByte = 11;  // start, 8 data, parity, stop
  static constexpr size_t kCoreMax = 256;
  static constexpr size_t kChipFifo = 64;    // receive FIFO
  static constexpr size_t kChipTxFifo = 64;  // transmit FIFO
  // Acknowledge bytes of a frame the loader could not take.
  static constexpr uint8_t kAckBadStart = 0xE1;
  static constexpr uint8_t kAckBadCrc = 0xE2;
  static constexpr uint8_t kAckBadLength = 0xE3;
  // Message bytes of a taken frame (reply core 0x3B + message).
  static constexpr uint8_t kMsgDone = 0x00;
  static constexpr uint8_t kMsgWriteCheck = 0x01;  // a bit would have had to go from 0 to 1
  static constexpr uint8_t kMsgLocked = 0x04;
  static constexpr uint8_t kMsgWrongPassword = 0x05;
  static constexpr uint8_t kMsgBadRequest = 0x07;  // unknown command, bad size or address
  static constexpr uint8_t kLoaderVersion[4] = {0x01, 0x00, 0x02, 0x05};

  // --- the co-processor's memory, kept in the state directory ---
  std::array<uint8_t, kFlashSize> flash;
  uint8_t& At(uint32_t address) { return flash[address - kFlashStart]; }
  uint8_t At(uint32_t address) const { return flash[address - kFlashStart]; }
  void Erase() { flash.fill(0xFF); }
  // Erases 0xFF80-0xFFFF only: the program stays, the reset vector is gone.
  void EraseVectors();
  // Writes a recognisable program of this version (what the factory put in).
  void InstallProgram(const uint8_t version[4]);
  ProgramInfo Identify() const;

  // --- the loader ---
  bool active = false;    // runs instead of the program
  bool unlocked = false;
  BslFault fault = BslFault::kNone;
  int fault_frame = 0;    // kLoseReply: the reply to the frame after this one is lost
  int frames = 0;         // frames taken since the loader started
  struct Request {
    uint64_t t_us;               // when its last byte arrived
    std::vector<uint8_t> core;
  };
  std::vector<Request> requests;  // frames taken, for inspection
  // When set, sees every reply before it goes on the line and may change,
  // replace or empty it (an empty reply is lost).
  std::function<void(std::vector<uint8_t>* reply)> reply_filter;
  // Results of the chip's UART set-up, for tests of its failures.
  board::ResultCode init_result = board::kOk;
  board::ResultCode baud_result = board::kOk;
  board::ResultCode read_result = board::kOk;  // what starting a read returns
  board::ResultCode write_result = board::kOk;  // what starting a write returns

  BslLoader();
  // Reset and test lines as the chip drives them; true when the co-processor
  // leaves reset into its loader.
  void OnLines(World& w, bool reset_held, bool test_high);

  // --- the chip's second UART ---
  bool uart_up = false;
  board::UartConfig config{};
  board::UartEventHandler handler = nullptr;
  uint32_t event_mask = 0;
  void UartInit(const board::UartConfig& c);
  void UartRelease();
  board::ResultCode Send(World& w, const uint8_t* data, size_t len);
  board::ResultCode StartRead(World& w, uint8_t* out, size_t len);
  uint64_t ByteUs() const;
  static uint64_t LoaderByteUs() { return kBitsPerByte * 1000000ull / kBaud; }

 private:
  // Entry sequence while the reset is held: test line up, down, up.
  int entry_step_ = -1;
  uint64_t entry_edge_us_ = 0;
  bool reset_prev_ = false;
  bool test_prev_ = false;

  // Frame assembly on the loader side.
  std::vector<uint8_t> rx_;
  uint64_t last_rx_us_ = 0;
  bool discarding_ = false;
  bool lose_reply_ = false;
  int frames_heard_ = 0;  // whole frames received, good or not
  uint64_t tx_free_us_ = 0;       // chip transmitter busy until
  uint64_t tx_session_ = 0;       // counts UART set-ups and releases; a release drops what is queued
  bool tx_waiting_ = false;       // a write still has bytes outside the FIFO
  uint64_t reply_free_us_ = 0;    // loader transmitter busy until

  // Chip receiver.
  std::vector<uint8_t> fifo_;
  uint8_t* read_out_ = nullptr;
  size_t read_len_ = 0;
  size_t read_got_ = 0;
  uint64_t read_seq_ = 0;          // counts received bytes, for the idle check
  bool line_matches_ = false;

  void LoaderReceive(World& w, uint8_t byte);
  void HandleFrame(World& w, const std::vector<uint8_t>& core);
  void Reply(World& w, uint64_t delay_us, const std::vector<uint8_t>& bytes);
  void ReplyCore(World& w, uint64_t delay_us, std::vector<uint8_t> core, bool corrupt = false);
  void ChipReceive(World& w, uint8_t byte);
  void RxDone(World& w);
  void Event(uint32_t event);
};

// Frame CRC of the loader (CRC-16, polynomial 0x1021, start 0xFFFF).
uint16_t LoaderCrc16(const uint8_t* data, size_t len);

}  // namespace sim
