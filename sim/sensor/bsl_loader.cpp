/*
 * Simulates a bootstrap loader and the UART that talks to it, entirely through callbacks scheduled
 * in the world's virtual time. Send puts each byte on the line at its own moment, LoaderReceive
 * gathers bytes into a frame, HandleFrame carries it out on the flash array, and Reply sends the
 * answer back byte by byte to ChipReceive, which fills the read begun by StartRead or else the
 * FIFO. The loader hears nothing until OnLines has seen the full entry sequence, and the other
 * commands are refused until the password frame has unlocked it. Callbacks already scheduled
 * cannot be withdrawn, so session and sequence counters tell stale ones to do nothing.
 */
#include "bsl_loader.h"

#include <cstring>

#include "world.h"

namespace sim {

namespace {

constexpr uint8_t kFrameStart = 0x80;
constexpr uint8_t kCmdRxData = 0x10;
constexpr uint8_t kCmdRxPassword = 0x11;
constexpr uint8_t kCmdTxData = 0x18;
constexpr uint8_t kCmdTxVersion = 0x19;
constexpr uint8_t kReplyData = 0x3A;
constexpr uint8_t kReplyMessage = 0x3B;

// Entry sequence phases (test line high, then low) accepted while the reset
// is held.
constexpr uint64_t kEntryPhaseMinUs = 500;
constexpr uint64_t kEntryPhaseMaxUs = 10000;
// A pause this long in the middle of a frame drops it.
constexpr uint64_t kFrameGapUs = 10000;
// Loader time to handle a frame, to program one byte, to erase everything.
constexpr uint64_t kHandleUs = 200;
constexpr uint64_t kProgramByteUs = 40;
constexpr uint64_t kMassEraseUs = 25000;
// The chip's receiver ends a short read after this many idle byte times.
constexpr uint64_t kIdleBytes = 4;

constexpr uint8_t kIdMarker[4] = {'C', 'P', 'F', 'W'};
// Marker 4, version 4, length 2 and CRC 2 bytes; the CRC covers what follows them.
constexpr size_t kIdLen = 12;

// Returns 32 bits so that sums such as entry + len in Identify cannot wrap at 0x10000.
uint32_t Le16(const uint8_t* p) { return p[0] | (uint32_t{p[1]} << 8); }

}  // namespace

const char* BslFaultName(BslFault fault) {
  switch (fault) {
    case BslFault::kNone: return "none";
    case BslFault::kNoReply: return "no-reply";
    case BslFault::kCorruptReadBack: return "corrupt-read-back";
    case BslFault::kStaysLocked: return "stays-locked";
    case BslFault::kLoseReply: return "lose-reply";
    case BslFault::kNoise: return "noise";
    case BslFault::kIgnoresWrite: return "ignores-write";
  }
  return "?";
}

// These three clear themselves to kNone when they strike; the other faults last until fault is
// changed.
bool BslFaultCounted(BslFault fault) {
  return fault == BslFault::kLoseReply || fault == BslFault::kNoise ||
         fault == BslFault::kIgnoresWrite;
}

// Works from the top bit down, and the casts drop the bit shifted out of 16. Empty input gives
// 0xFFFF, and the single byte 0x00 gives 0xE1F0.
uint16_t LoaderCrc16(const uint8_t* data, size_t len) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < len; ++i) {
    crc = static_cast<uint16_t>(crc ^ (data[i] << 8));
    for (int b = 0; b < 8; ++b) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

BslLoader::BslLoader() {
  const uint8_t factory[4] = {0, 10, 5, 4};
  InstallProgram(factory);
}

// Everything outside the program and the vectors is left at 0xFF. The layout must agree with
// Identify, which checks the marker, the length and the CRC written here.
void BslLoader::InstallProgram(const uint8_t version[4]) {
  Erase();
  constexpr uint32_t kEntry = 0xC200;
  constexpr uint32_t kLen = 256;
  uint8_t* p = &At(kEntry);
  memcpy(p, kIdMarker, 4);
  memcpy(p + 4, version, 4);
  for (uint32_t i = kIdLen; i < kLen; ++i) p[i] = static_cast<uint8_t>(i * 37 + 11);
  // The stored length of 256 counts the identification block, while the CRC runs over the 244
  // bytes after it.
  const uint16_t crc = LoaderCrc16(p + kIdLen, kLen - kIdLen);
  p[8] = kLen & 0xFF;
  p[9] = kLen >> 8;
  p[10] = crc & 0xFF;
  p[11] = crc >> 8;
  // Fills the 24 vectors below the reset vector with 0xC20C, the first byte after the block. The
  // loader's password is read from this area, so installing a program also changes the password.
  for (uint32_t a = 0xFFCE; a < 0xFFFE; a += 2) {
    At(a) = (kEntry + kIdLen) & 0xFF;
    At(a + 1) = (kEntry + kIdLen) >> 8;
  }
  // The reset vector points at the block itself, which is where Identify starts looking.
  At(0xFFFE) = kEntry & 0xFF;
  At(0xFFFF) = kEntry >> 8;
}

// The password area lies in this range, so the password becomes 32 bytes of 0xFF. Identify then
// reads the entry as 0xFFFF and rejects it.
void BslLoader::EraseVectors() {
  for (uint32_t a = kVectorStart; a < kFlashStart + kFlashSize; ++a) At(a) = 0xFF;
}

ProgramInfo BslLoader::Identify() const {
  ProgramInfo info;
  const uint32_t entry = Le16(&flash[0xFFFE - kFlashStart]);
  // The whole block must lie between the flash start and the vectors before any of it is read.
  if (entry < kFlashStart || entry + kIdLen > kVectorStart) return info;
  const uint8_t* p = &flash[entry - kFlashStart];
  const uint32_t len = Le16(p + 8);
  // A length below kIdLen has to be refused here, or len - kIdLen would wrap in the CRC call
  // below.
  if (memcmp(p, kIdMarker, 4) != 0 || len < kIdLen || entry + len > kVectorStart) return info;
  if (LoaderCrc16(p + kIdLen, len - kIdLen) != Le16(p + 10)) return info;
  info.valid = true;
  memcpy(info.version, p + 4, 4);
  return info;
}

// Must be called at each line change, since edges are found by comparing with the previous call.
// entry_step_ counts the test line's edges under reset, from 0 to 3, and -1 means the sequence has
// failed until reset is asserted anew.
void BslLoader::OnLines(World& w, bool reset_held, bool test_high) {
  const uint64_t now = w.now_us;
  if (reset_held && !reset_prev_) {
    // Reset asserted: whatever ran stops; a new entry sequence may begin.
    if (active) w.trace.Note(now, "co-processor loader stops (reset)");
    active = false;
    // The test line must be low when reset begins; if it is already high, no entry is possible in
    // this reset.
    entry_step_ = test_high ? -1 : 0;
    entry_edge_us_ = now;
  } else if (reset_held && test_high != test_prev_ && entry_step_ >= 0) {
    const uint64_t phase = now - entry_edge_us_;
    // The wait before the first rise may have any length; the high and low phases after it must
    // each last 500 to 10000 us. Rising at 0, falling at 1000 and rising at 2000 gives steps 1, 2,
    // 3, whereas a fall at 400 gives -1.
    const bool timed = entry_step_ == 0 || (phase >= kEntryPhaseMinUs && phase <= kEntryPhaseMaxUs);
    const bool expected = (entry_step_ == 1) ? !test_high : test_high;
    // A fourth edge also fails the sequence, because step 3 cannot advance.
    entry_step_ = (timed && expected && entry_step_ < 3) ? entry_step_ + 1 : -1;
    entry_edge_us_ = now;
  } else if (!reset_held && reset_prev_) {
    // Released: the loader starts only after the whole sequence, with the
    // test line still high.
    active = entry_step_ == 3 && test_high;
    entry_step_ = -1;
    if (active) {
      // Each start of the loader demands the password again and counts frames from zero, which is
      // the count fault_frame refers to.
      unlocked = false;
      frames = 0;
      frames_heard_ = 0;
      rx_.clear();
      discarding_ = false;
      w.trace.Note(now, "co-processor starts its loader");
    }
  }
  reset_prev_ = reset_held;
  test_prev_ = test_high;
}

// --- the chip's second UART ------------------------------------------------------

uint64_t BslLoader::ByteUs() const {
  // The leading 1 is the start bit. With 8 data bits, even parity and one stop bit at 9600 baud
  // this is 11 bits, or 1145 us after rounding down; a baud rate of 0 takes the loader's own time
  // to avoid dividing by zero.
  const uint32_t bits = 1 + config.data_bits + (config.parity == board::Parity::kNone ? 0 : 1) +
                        config.stop_bits;
  return config.baud ? bits * 1000000ull / config.baud : LoaderByteUs();
}

void BslLoader::UartInit(const board::UartConfig& c) {
  uart_up = true;
  config = c;
  fifo_.clear();
  read_out_ = nullptr;
  // Callbacks scheduled by earlier writes hold the old session number, so they deliver no more
  // bytes and raise no event.
  ++tx_session_;
  tx_waiting_ = false;
}

void BslLoader::UartRelease() {
  uart_up = false;
  handler = nullptr;
  event_mask = 0;
  read_out_ = nullptr;
  fifo_.clear();
  // The transmitter stops: what was queued never reaches the line.
  ++tx_session_;
  tx_waiting_ = false;
  tx_free_us_ = 0;
}

board::ResultCode BslLoader::Send(World& w, const uint8_t* data, size_t len) {
  if (!uart_up) return board::kUartNotReady;
  if (write_result != board::kOk) return write_result;
  if (tx_waiting_) {
    // The driver still feeds the FIFO from the previous caller's buffer.
    w.trace.Note(w.now_us, "uart1: write refused, the previous one is still being sent");
    return board::kUartNotReady;
  }
  w.trace.Uart(w.now_us, "uart1", "tx", data, len);
  line_matches_ = config.baud == kBaud && config.parity == board::Parity::kEven &&
                  config.data_bits == 8 && config.stop_bits == 1;
  if (!line_matches_)
    w.trace.Note(w.now_us, "uart1: line settings differ from the loader's 9600 8E1; it hears noise");
  const uint64_t byte_us = ByteUs();
  const uint64_t now = w.now_us;
  // Bytes queue behind those still being sent, so a write that starts early does not overlap the
  // previous one.
  uint64_t t = tx_free_us_ > now ? tx_free_us_ : now;
  World* world = &w;
  const uint64_t session = tx_session_;
  const bool heard = line_matches_;
  // A byte goes on the line at t; it enters the FIFO once at most
  // kChipTxFifo bytes (itself included) are still to be sent.
  auto on_line = [this, world, session, heard](uint64_t at, uint8_t b) {
    world->Schedule(at, [this, world, session, heard, b]() {
      if (session == tx_session_ && heard) LoaderReceive(*world, b);
    });
  };
  size_t taken = 0;
  for (size_t i = 0; i < len; ++i) {
    // t is now the moment this byte has fully left, which is when the loader receives it.
    t += byte_us;
    const uint64_t lead = kChipTxFifo * byte_us;
    const uint64_t enters = t > lead ? t - lead : 0;
    // On an idle line at 1145 us a byte the lead is 73280 us, so bytes 1 to 64 enter at once and
    // the 65th enters 1145 us from now.
    if (enters <= now) {
      on_line(t, data[i]);
      ++taken;
      continue;
    }
    // Not taken at once: the driver copies it from the caller's buffer
    // when there is room, so the buffer must stay as it was until then.
    const uint8_t* src = data + i;
    w.Schedule(enters, [this, session, on_line, src, t]() {
      if (session == tx_session_) on_line(t, *src);
    });
  }
  tx_free_us_ = t;
  if (taken < len) {
    w.trace.Note(now, "uart1: " + std::to_string(taken) + " of " + std::to_string(len) +
                          " bytes fit the transmit FIFO");
    tx_waiting_ = true;
    // Only a write that did not fit gets here, so one that fits raises no transmit-done event. The
    // waiting flag is cleared before the event so that the handler can start the next write at
    // once.
    w.Schedule(t, [this, session]() {
      if (session != tx_session_) return;
      tx_waiting_ = false;
      Event(board::kUartEventTxDone);
    });
  }
  return board::kOk;
}

// Takes 1 to 64 bytes, and out must stay valid until the read is done. A new read replaces one
// still pending.
board::ResultCode BslLoader::StartRead(World& w, uint8_t* out, size_t len) {
  if (!uart_up) return board::kUartNotReady;
  if (read_result != board::kOk) return read_result;
  if (len == 0 || len > kChipFifo) return board::kBadArgument;
  read_out_ = out;
  read_len_ = len;
  read_got_ = 0;
  // What already waits in the FIFO goes first.
  size_t n = 0;
  while (n < fifo_.size() && read_got_ < read_len_) read_out_[read_got_++] = fifo_[n++];
  fifo_.erase(fifo_.begin(), fifo_.begin() + static_cast<long>(n));
  if (read_got_ == read_len_) {
    World* world = &w;
    // Completion goes through the scheduler instead of being raised here. Bytes arriving meanwhile
    // go to the FIFO, because the read is already full.
    w.Schedule(w.now_us, [this, world]() { RxDone(*world); });
  }
  return board::kOk;
}

void BslLoader::ChipReceive(World& w, uint8_t byte) {
  if (!uart_up) return;
  // Each byte makes the idle checks scheduled by earlier bytes stale, so only the check of the
  // last byte can end the read.
  ++read_seq_;
  if (read_out_ && read_got_ < read_len_) {
    read_out_[read_got_++] = byte;
    if (read_got_ == read_len_) {
      RxDone(w);
      return;
    }
    // A shorter reply ends when the line stays idle.
    const uint64_t seq = read_seq_;
    World* world = &w;
    w.Schedule(w.now_us + kIdleBytes * ByteUs(), [this, world, seq]() {
      if (seq == read_seq_ && read_out_ && read_got_ > 0) RxDone(*world);
    });
    return;
  }
  if (fifo_.size() < kChipFifo) {
    fifo_.push_back(byte);
  } else {
    w.trace.Note(w.now_us, "uart1: receive FIFO full, byte lost");
  }
}

void BslLoader::RxDone(World& w) {
  w.trace.Uart(w.now_us, "uart1", "rx", read_out_, read_got_);
  // Cleared before the event so that a handler may start another read without having it wiped
  // afterwards.
  read_out_ = nullptr;
  Event(board::kUartEventRxDone);
}

void BslLoader::Event(uint32_t event) {
  if (handler && (event_mask & event)) handler(event);
}

// --- the loader -------------------------------------------------------------------

void BslLoader::Reply(World& w, uint64_t delay_us, const std::vector<uint8_t>& sent) {
  // A lost reply is dropped before the filter sees it and takes no time on the line.
  if (lose_reply_) {
    lose_reply_ = false;
    w.trace.Note(w.now_us, "co-processor loader: reply to frame " + std::to_string(frames) + " lost");
    return;
  }
  std::vector<uint8_t> bytes = sent;
  if (reply_filter) reply_filter(&bytes);
  uint64_t t = w.now_us + delay_us;
  // Replies do not overlap: one that is ready early waits until the previous one has been sent.
  if (reply_free_us_ > t) t = reply_free_us_;
  World* world = &w;
  for (uint8_t b : bytes) {
    t += LoaderByteUs();
    w.Schedule(t, [this, world, b]() { ChipReceive(*world, b); });
  }
  reply_free_us_ = t;
}

// Wraps the core as 0x00, 0x80, length and CRC, both low byte first. A "done" message goes out as
// 00 80 02 00 3B 00 and two CRC bytes. Refused frames skip this and get a single byte through
// Reply.
void BslLoader::ReplyCore(World& w, uint64_t delay_us, std::vector<uint8_t> core, bool corrupt) {
  const uint16_t crc = LoaderCrc16(core.data(), core.size());
  if (corrupt && core.size() > 1) core[1] ^= 0x40;  // after the CRC: a damaged transfer
  std::vector<uint8_t> bytes = {0x00, kFrameStart, static_cast<uint8_t>(core.size()),
                                static_cast<uint8_t>(core.size() >> 8)};
  bytes.insert(bytes.end(), core.begin(), core.end());
  bytes.push_back(crc & 0xFF);
  bytes.push_back(crc >> 8);
  Reply(w, delay_us, bytes);
}

void BslLoader::LoaderReceive(World& w, uint8_t byte) {
  if (!active) return;  // the program does not listen on this line
  const uint64_t now = w.now_us;
  // The pause also ends discarding. Since last_rx_us_ moves on with discarded bytes too, a sender
  // that never pauses is never heard again.
  if ((!rx_.empty() || discarding_) && now - last_rx_us_ > kFrameGapUs) {
    rx_.clear();
    discarding_ = false;
  }
  last_rx_us_ = now;
  if (discarding_) return;
  rx_.push_back(byte);
  if (rx_[0] != kFrameStart) {
    w.trace.Note(now, "co-processor loader: frame does not start with 0x80");
    rx_.clear();
    discarding_ = true;
    Reply(w, kHandleUs, {kAckBadStart});
    return;
  }
  if (rx_.size() < 3) return;
  const size_t core_len = Le16(&rx_[1]);
  if (core_len == 0 || core_len > kCoreMax) {
    w.trace.Note(now, "co-processor loader: frame length " + std::to_string(core_len) + " refused");
    rx_.clear();
    discarding_ = true;
    Reply(w, kHandleUs, {kAckBadLength});
    return;
  }
  // The 5 are the start byte, two length bytes and two CRC bytes, so a password frame with its
  // 33-byte core is complete at 38 bytes.
  if (rx_.size() < core_len + 5) return;
  std::vector<uint8_t> core(rx_.begin() + 3, rx_.begin() + 3 + static_cast<long>(core_len));
  const uint32_t crc = Le16(&rx_[3 + core_len]);
  rx_.clear();
  if (fault == BslFault::kNoise && frames_heard_++ == fault_frame) {
    // Flipped before the CRC check, which catches any single-bit error, so the frame is refused
    // and never reaches HandleFrame.
    core[0] ^= 0x01;  // a bit lost on the line
    fault = BslFault::kNone;
  }
  if (LoaderCrc16(core.data(), core.size()) != crc) {
    w.trace.Note(now, "co-processor loader: frame CRC wrong");
    // Unlike a bad start or length, a bad CRC does not begin discarding: the frame's end is known,
    // so the next byte may open a new one.
    Reply(w, kHandleUs, {kAckBadCrc});
    return;
  }
  HandleFrame(w, core);
}

void BslLoader::HandleFrame(World& w, const std::vector<uint8_t>& core) {
  // Counted before the fault tests, so with fault_frame at 2 the third frame is the one that
  // matches. Frames are recorded in requests even when kNoReply then ignores them.
  ++frames;
  requests.push_back({w.now_us, core});
  if (fault == BslFault::kNoReply) return;
  if (fault == BslFault::kLoseReply && frames == fault_frame + 1) {
    // The frame is still carried out; only its reply goes missing.
    lose_reply_ = true;
    fault = BslFault::kNone;  // once
  }
  const uint8_t cmd = core[0];
  auto message = [&](uint8_t m, uint64_t delay) { ReplyCore(w, delay, {kReplyMessage, m}); };
  if (cmd == kCmdRxPassword) {
    // One command byte and 32 password bytes. This command is handled ahead of the lock test, so a
    // wrong password erases the memory even when the loader is already unlocked.
    if (core.size() != 33) return message(kMsgBadRequest, kHandleUs);
    if (memcmp(&core[1], &At(kPasswordStart), 32) == 0) {
      unlocked = fault != BslFault::kStaysLocked;
      return message(kMsgDone, kHandleUs);
    }
    // A wrong password erases the whole memory, vectors included.
    w.trace.Note(w.now_us, "co-processor loader: wrong password, memory erased");
    Erase();
    unlocked = false;
    return message(kMsgWrongPassword, kMassEraseUs);
  }
  if (!unlocked) return message(kMsgLocked, kHandleUs);
  if (cmd == kCmdTxVersion) {
    if (core.size() != 1) return message(kMsgBadRequest, kHandleUs);
    return ReplyCore(w, kHandleUs, {kReplyData, kLoaderVersion[0], kLoaderVersion[1],
                                    kLoaderVersion[2], kLoaderVersion[3]});
  }
  if (cmd == kCmdRxData) {
    // The address takes three bytes, of which Le16 reads two, so the third must be zero. At least
    // one data byte must follow.
    if (core.size() < 5 || core[3] != 0) return message(kMsgBadRequest, kHandleUs);
    const uint32_t address = Le16(&core[1]);
    const size_t n = core.size() - 4;
    if (address < kFlashStart || address + n > kFlashStart + kFlashSize)
      return message(kMsgBadRequest, kHandleUs);
    if (fault == BslFault::kIgnoresWrite && frames == fault_frame + 1) {
      fault = BslFault::kNone;  // once
      w.trace.Note(w.now_us, "co-processor loader: write answered as done, nothing programmed");
      // Takes as long as a real write, so timing does not give the fault away.
      return message(kMsgDone, kHandleUs + n * kProgramByteUs);
    }
    bool verified = true;
    for (size_t i = 0; i < n; ++i) {
      uint8_t& cell = At(address + static_cast<uint32_t>(i));
      // Writing 0x3C over 0xF0 leaves 0x30 and reports a write-check failure. The remaining bytes
      // are still programmed, and nothing is rolled back.
      cell &= core[4 + i];  // programming only clears bits
      if (cell != core[4 + i]) verified = false;
    }
    return message(verified ? kMsgDone : kMsgWriteCheck, kHandleUs + n * kProgramByteUs);
  }
  if (cmd == kCmdTxData) {
    if (core.size() != 6 || core[3] != 0) return message(kMsgBadRequest, kHandleUs);
    const uint32_t address = Le16(&core[1]);
    const uint32_t n = Le16(&core[4]);
    // At most 255 bytes, since the reply's type byte must share the 256-byte core with them.
    if (n == 0 || n > kCoreMax - 1 || address < kFlashStart || address + n > kFlashStart + kFlashSize)
      return message(kMsgBadRequest, kHandleUs);
    std::vector<uint8_t> reply = {kReplyData};
    for (uint32_t i = 0; i < n; ++i) reply.push_back(At(address + i));
    return ReplyCore(w, kHandleUs, reply, fault == BslFault::kCorruptReadBack);
  }
  // An unknown command gets this answer only when unlocked; before that it is reported as locked.
  message(kMsgBadRequest, kHandleUs);
}

}  // namespace sim
