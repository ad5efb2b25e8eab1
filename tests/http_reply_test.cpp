// The simulator's HTTP client reads a reply as the protocol's grammar has
// it: the cases a lenient reader takes and a careful one refuses, chunked
// bodies measured by their content, and the same verdict whether the bytes
// come at once or one by one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/http_reply.h"

namespace {

using board::ReplyReader;
using State = ReplyReader::State;

// What one pass leaves behind, copied out of the reader so that it outlives the buffer the reader
// wrote into.
struct Read {
  State state;
  uint16_t status;
  std::string body;
};

// Feeds the reply whole or a byte at a time; closes the connection after it
// when asked to.
Read ReadReply(const std::string& reply, size_t cap, bool by_byte, bool close) {
  // The reader works in this caller-owned memory, so the buffer must outlive it. A new buffer and
  // reader for each call keep one case from leaking into the next.
  std::vector<uint8_t> buffer(cap);
  ReplyReader r(buffer.data(), cap);
  const auto* bytes = reinterpret_cast<const uint8_t*>(reply.data());
  if (by_byte) {
    // The loop does not stop once the state is final, so a finished or refused reply still gets
    // the remaining bytes, and its verdict has to hold through them.
    for (size_t i = 0; i < reply.size(); ++i) r.Feed(bytes + i, 1);
  } else {
    r.Feed(bytes, reply.size());
  }
  // Closing comes after the last byte, since for a reply with no declared length it is the close
  // that marks the end of the body.
  if (close) r.Close();
  // The body is read from the start of the buffer, body_len() bytes long, and only for a complete
  // reply. In any other state it is empty, so a row that expects kBad, kMore or kTooLarge must
  // give "" even when part of a body had arrived.
  return {r.state(), r.status(),
          r.state() == State::kComplete
              ? std::string(buffer.begin(), buffer.begin() + static_cast<long>(r.body_len()))
              : ""};
}

// The rows wrap this in std::string before appending, because two character arrays cannot be
// joined with +.
constexpr char kChunked[] = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// Each chunk is 13 bytes on the wire but 8 of content, so n = 6 gives 78 bytes that carry 48. The
// closing zero chunk is left to the caller.
std::string EightByteChunks(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "8\r\ncccccccc\r\n";
  return s;
}

TEST(HttpReplyTest, AReplyIsTakenOnlyAsTheGrammarHasIt) {
  struct Case {
    const char* name;
    std::string reply;
    State state;
    std::string body;
    // Size of the reader's buffer. The rows for a counted body of 65 bytes and for the oversized
    // head, 86 bytes before its second field, are built against this default.
    size_t cap = 64;
    // Rows are filled by position, so one that sets this must also write out cap, even at its
    // default of 64.
    bool close = false;
  };
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";
  // In the control byte row, "\x01K" is two characters: K is no hex digit, so the escape ends
  // before it. A letter from A to F there would be absorbed into the escape.
  const Case cases[] = {
      {"a plain reply", ok, State::kComplete, "hi"},
      {"an empty reason", "HTTP/1.1 404 \r\nContent-Length: 0\r\n\r\n", State::kComplete, ""},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi", State::kComplete, "hi"},
      {"bytes after the reply are not its own", ok + "HTTP/1.1 500 X\r\n", State::kComplete, "hi"},
      {"lines ending in LF alone", "HTTP/1.1 200 OK\nContent-Length: 2\n\nhi", State::kBad, ""},
      {"a head ending in LF alone", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\nhi", State::kBad, ""},
      {"a CR before another byte", "HTTP/1.1 200 OK\rXContent-Length: 2\r\n\r\nhi", State::kBad, ""},
      {"a damaged version", "HT=P/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", State::kBad, ""},
      {"another version", "HTTP/2.0 200 OK\r\nContent-Length: 2\r\n\r\nhi", State::kBad, ""},
      {"a status of two digits", "HTTP/1.1 20 OK\r\nContent-Length: 2\r\n\r\nhi", State::kBad, ""},
      {"a status with a letter", "HTTP/1.1 20x OK\r\nContent-Length: 2\r\n\r\nhi", State::kBad, ""},
      {"no blank after the status", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nhi", State::kBad, ""},
      {"a control byte in the reason", "HTTP/1.1 200 O\x01K\r\nContent-Length: 2\r\n\r\nhi",
       State::kBad, ""},
      {"a field without a colon", "HTTP/1.1 200 OK\r\nContent-Length 2\r\n\r\nhi", State::kBad, ""},
      {"a blank in a field name", "HTTP/1.1 200 OK\r\nContent Length: 2\r\n\r\nhi", State::kBad, ""},
      {"a folded field", "HTTP/1.1 200 OK\r\nX-A: 1\r\n 2\r\nContent-Length: 2\r\n\r\nhi",
       State::kBad, ""},
      {"a body to the connection's end", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabc",
       State::kComplete, "abc", 64, true},
      {"a counted body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabc", State::kMore,
       "", 64, true},
      // Chunks: size lines of hex digits, an optional extension, CR LF.
      {"chunks", std::string(kChunked) + "2\r\nhi\r\n3;x=y\r\n!!!\r\nA\r\n0123456789\r\n0\r\n\r\n",
       State::kComplete, "hi!!!0123456789"},
      {"a trailer field", std::string(kChunked) + "2\r\nhi\r\n0\r\nX-T: 1\r\n\r\n", State::kComplete,
       "hi"},
      {"a size with a letter after it", std::string(kChunked) + "2x\r\nhi\r\n0\r\n\r\n",
       State::kBad, ""},
      {"an empty size line", std::string(kChunked) + "\r\nhi\r\n0\r\n\r\n", State::kBad, ""},
      {"a signed size", std::string(kChunked) + "+2\r\nhi\r\n0\r\n\r\n", State::kBad, ""},
      {"a size line ending in LF alone", std::string(kChunked) + "2\nhi\r\n0\r\n\r\n", State::kBad,
       ""},
      {"a chunk longer than its size", std::string(kChunked) + "2\r\nhiX\r\n0\r\n\r\n",
       State::kBad, ""},
      {"a chunk cut off by the close", std::string(kChunked) + "4\r\nhi", State::kMore, "", 64,
       true},
      {"a folded trailer", std::string(kChunked) + "2\r\nhi\r\n0\r\n 1\r\n\r\n", State::kBad, ""},
      {"a blank after the size", std::string(kChunked) + "2 \r\nhi\r\n0\r\n\r\n", State::kBad, ""},
      // Measured by what it holds: 48 bytes in six chunks fill 48 (the head
      // takes 47 of them, but only while it is read).
      {"a chunked body that fills the buffer", std::string(kChunked) + EightByteChunks(6) + "0\r\n\r\n",
       State::kComplete, std::string(48, 'c'), 48},
      {"a chunked body one past the buffer",
       std::string(kChunked) + EightByteChunks(6) + "1\r\nc\r\n0\r\n\r\n", State::kTooLarge, "", 48},
      {"a counted body one past the buffer", "HTTP/1.1 200 OK\r\nContent-Length: 65\r\n\r\n",
       State::kTooLarge, ""},
      {"a head larger than the buffer",
       "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(60, 'p') + "\r\nContent-Length: 0\r\n\r\n",
       State::kTooLarge, ""},
  };
  for (const Case& c : cases) {
    // Both ways of feeding must meet the same expectation. One byte at a time puts a break inside
    // every CR LF, size line and field name, so the reader has to carry its place from one Feed to
    // the next.
    for (bool by_byte : {false, true}) {
      // The failing line is the same for all rows, so the trace is what names the row and the way
      // it was fed.
      SCOPED_TRACE(std::string(c.name) + (by_byte ? ", a byte at a time" : ", at once"));
      const Read r = ReadReply(c.reply, c.cap, by_byte, c.close);
      EXPECT_EQ(r.state, c.state);
      EXPECT_EQ(r.body, c.body);
    }
  }
}

}  // namespace
