// A server's reply as the simulator's HTTP client reads it for the firmware:
// status line, fields, a counted, chunked or connection-delimited body. The
// input is the bytes on the connection; its first byte picks the work
// buffer's size and where the bytes are cut into two reads. Oracle: the
// verdict (taken, incomplete, refused), status and body are the same
// however the bytes are cut (at once, in two reads, a byte at a time); a body taken fits the buffer; a reply
// taken has a head of CR LF lines only, starting "HTTP/1." with three digits
// and a blank, and a chunked one is framed by hex sizes that add up to the
// body taken.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "backend/http_reply.h"

namespace {

using board::ReplyReader;

struct Read {
  ReplyReader::State state;
  uint16_t status;
  std::string body;
};

Read ReadCut(const uint8_t* data, size_t size, size_t cap, size_t cut, bool by_byte) {
  std::vector<uint8_t> buffer(cap);
  ReplyReader r(buffer.data(), cap);
  if (by_byte) {
    for (size_t i = 0; i < size; ++i) r.Feed(data + i, 1);
  } else {
    r.Feed(data, cut);
    r.Feed(data + cut, size - cut);
  }
  r.Close();
  if (r.body_len() > cap) abort();
  const bool taken = r.state() == ReplyReader::State::kComplete;
  return {r.state(), taken ? r.status() : uint16_t{0},
          taken ? std::string(buffer.begin(), buffer.begin() + static_cast<long>(r.body_len()))
                : std::string()};
}

// A refusal may be told as "too large" or "not HTTP" by where the cut
// falls (the first fault met decides); taken, waiting or refused is the same.
bool Same(const Read& a, const Read& b) {
  auto refused = [](ReplyReader::State s) {
    return s == ReplyReader::State::kBad || s == ReplyReader::State::kTooLarge;
  };
  if (refused(a.state) || refused(b.state)) return refused(a.state) && refused(b.state);
  return a.state == b.state && a.status == b.status && a.body == b.body;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The head of a reply taken: CR LF lines up to the blank one.
void CheckHead(const std::string& text, uint16_t status) {
  const size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos) abort();
  for (size_t i = 0; i < end + 4; ++i) {
    if (text[i] == '\r' && text[i + 1] != '\n') abort();
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) abort();
  }
  if (text.compare(0, 7, "HTTP/1.") != 0 || text[8] != ' ' || text[12] != ' ') abort();
  if (std::to_string(status) != text.substr(9, 3) && status >= 100) abort();
}

// The chunk sizes of a chunked body taken add up to its length.
void CheckChunks(const std::string& text, size_t body_len) {
  size_t at = text.find("\r\n\r\n") + 4;
  size_t sum = 0;
  while (true) {
    size_t size = 0;
    size_t i = at;
    while (i < text.size() && IsHex(text[i])) {
      size = size * 16 + static_cast<size_t>(strchr("0123456789abcdef", text[i] | 0x20) - "0123456789abcdef");
      ++i;
    }
    if (i == at) abort();
    const size_t line_end = text.find("\r\n", i);
    if (line_end == std::string::npos) abort();
    if (size == 0) break;
    sum += size;
    at = line_end + 2 + size;
    if (text.compare(at, 2, "\r\n") != 0) abort();
    at += 2;
  }
  if (sum != body_len) abort();
}

// The last transfer coding the head names, in lower case ("" for none).
std::string LastCoding(const std::string& text) {
  const size_t head_end = text.find("\r\n\r\n");
  std::string head = text.substr(0, head_end + 2);
  for (char& c : head) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  std::string last;
  for (size_t at = head.find("\r\ntransfer-encoding:"); at != std::string::npos;
       at = head.find("\r\ntransfer-encoding:", at + 2)) {
    const size_t from = at + 20;
    std::string value = head.substr(from, head.find("\r\n", from) - from);
    const size_t comma = value.rfind(',');
    if (comma != std::string::npos) value = value.substr(comma + 1);
    const size_t first = value.find_first_not_of(" \t");
    const size_t end = value.find_last_not_of(" \t");
    last = first == std::string::npos ? "" : value.substr(first, end - first + 1);
  }
  return last;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return -1;
  const size_t cap = 16 + (data[0] & 0x7F) * 16;  // 16 to 2048 bytes
  const uint8_t* reply = data + 1;
  const size_t n = size - 1;
  const size_t cut = n == 0 ? 0 : (data[0] * 31u) % (n + 1);
  const Read whole = ReadCut(reply, n, cap, n, false);
  if (!Same(whole, ReadCut(reply, n, cap, cut, false))) abort();
  if (!Same(whole, ReadCut(reply, n, cap, 0, true))) abort();
  if (whole.state != ReplyReader::State::kComplete) return 0;
  const std::string text(reinterpret_cast<const char*>(reply), n);
  CheckHead(text, whole.status);
  if (LastCoding(text) == "chunked") CheckChunks(text, whole.body.size());
  return 0;
}
