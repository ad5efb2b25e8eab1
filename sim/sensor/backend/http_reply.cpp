#include "http_reply.h"

#include <strings.h>

#include <climits>
#include <cstring>

namespace board {

namespace {

// A line of the head or a chunk-size line longer than this is refused.
constexpr size_t kMaxLine = 8192;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// tchar of a token (header names).
bool IsTokenChar(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7F) return false;
  return strchr("\"(),/:;<=>?@[\\]{}", c) == nullptr;
}

// What a field value, a reason phrase or a chunk extension may hold: tab,
// blank, visible characters and bytes from 0x80.
bool IsTextChar(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u == '\t' || (u >= 0x20 && u != 0x7F);
}

bool AllText(const std::string& s, size_t from) {
  for (size_t i = from; i < s.size(); ++i) {
    if (!IsTextChar(s[i])) return false;
  }
  return true;
}

// "name: value" with a token for the name; the value's last transfer coding
// when the field is Transfer-Encoding.
bool FieldLine(const std::string& line, bool* chunked) {
  size_t colon = 0;
  while (colon < line.size() && IsTokenChar(line[colon])) ++colon;
  if (colon == 0 || colon == line.size() || line[colon] != ':') return false;
  if (!AllText(line, colon + 1)) return false;
  if (colon == 17 && strncasecmp(line.c_str(), "Transfer-Encoding", 17) == 0) {
    size_t end = line.size();
    while (end > colon + 1 && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
    *chunked = end >= colon + 1 + 7 && strncasecmp(line.c_str() + end - 7, "chunked", 7) == 0 &&
               (end == colon + 1 + 7 || strchr(" \t,:", line[end - 8]) != nullptr);
  }
  return true;
}

}  // namespace

ReplyReader::ReplyReader(uint8_t* body, size_t cap) : body_(body), cap_(cap) {
  http_parser_settings_init(&settings_);
  settings_.on_header_field = OnHeaderField;
  settings_.on_header_value = OnHeaderValue;
  settings_.on_headers_complete = OnHeadersComplete;
  settings_.on_body = OnBody;
  settings_.on_message_complete = OnMessageComplete;
  http_parser_init(&parser_, HTTP_RESPONSE);
  parser_.data = this;
}

bool ReplyReader::keep_alive() const { return http_should_keep_alive(&parser_) != 0; }

bool ReplyReader::LineDone() {
  const std::string& l = line_;
  switch (part_) {
    case Part::kStatusLine:
      // HTTP/1.x SP 3DIGIT SP reason
      if (l.size() < 13 || l.compare(0, 7, "HTTP/1.") != 0 || (l[7] != '0' && l[7] != '1') ||
          l[8] != ' ' || !IsDigit(l[9]) || !IsDigit(l[10]) || !IsDigit(l[11]) || l[12] != ' ' ||
          !AllText(l, 13))
        return false;
      part_ = Part::kHeaderLine;
      break;
    case Part::kHeaderLine:
      if (l.empty()) {
        part_ = chunked_ ? Part::kChunkSize : Part::kBody;
      } else if (!FieldLine(l, &chunked_)) {
        return false;
      }
      break;
    case Part::kChunkSize: {
      // 1*HEXDIG [ *WSP ";" extension ]
      size_t i = 0;
      uint64_t size = 0;
      while (i < l.size() && HexValue(l[i]) >= 0) {
        if (i == 15) return false;  // past any size a body could have
        size = size * 16 + static_cast<uint64_t>(HexValue(l[i++]));
      }
      if (i == 0) return false;
      size_t j = i;
      while (j < l.size() && (l[j] == ' ' || l[j] == '\t')) ++j;
      if (j < l.size() ? (l[j] != ';' || !AllText(l, j + 1)) : j != i) return false;
      if (size == 0) {
        part_ = Part::kTrailerLine;
      } else {
        chunk_left_ = size;
        part_ = Part::kChunkData;
      }
      break;
    }
    case Part::kTrailerLine:
      if (l.empty()) {
        part_ = Part::kEnd;
      } else {
        bool unused = false;
        if (!FieldLine(l, &unused)) return false;
      }
      break;
    default:
      return false;
  }
  line_.clear();
  return true;
}

bool ReplyReader::Check(const uint8_t* data, size_t n) {
  size_t i = 0;
  while (i < n) {
    switch (part_) {
      case Part::kBody:
      case Part::kEnd:
        return true;  // nothing more to check, or not this reply's bytes
      case Part::kChunkData: {
        const uint64_t take = n - i < chunk_left_ ? n - i : chunk_left_;
        i += static_cast<size_t>(take);
        chunk_left_ -= take;
        if (chunk_left_ == 0) {
          part_ = Part::kChunkEnd;
          chunk_end_ = 0;
        }
        break;
      }
      case Part::kChunkEnd: {
        const char want = chunk_end_ == 0 ? '\r' : '\n';
        if (static_cast<char>(data[i++]) != want) return false;
        if (++chunk_end_ == 2) part_ = Part::kChunkSize;
        break;
      }
      default: {
        const char c = static_cast<char>(data[i++]);
        if (part_ == Part::kStatusLine || part_ == Part::kHeaderLine) {
          if (++head_len_ > cap_) {
            too_large_ = true;
            return false;
          }
        }
        if (cr_) {
          if (c != '\n') return false;  // a CR ends a line only before its LF
          cr_ = false;
          if (!LineDone()) return false;
        } else if (c == '\r') {
          cr_ = true;
        } else if (c == '\n') {
          return false;  // a line end without its CR
        } else {
          if (line_.size() == kMaxLine) return false;
          line_ += c;
        }
        break;
      }
    }
  }
  return true;
}

ReplyReader::State ReplyReader::Feed(const uint8_t* data, size_t len) {
  if (state_ != State::kMore || len == 0) return state_;
  if (!Check(data, len)) {
    state_ = too_large_ ? State::kTooLarge : State::kBad;
    return state_;
  }
  http_parser_execute(&parser_, &settings_, reinterpret_cast<const char*>(data), len);
  if (too_large_) {
    state_ = State::kTooLarge;
  } else if (HTTP_PARSER_ERRNO(&parser_) != HPE_OK && HTTP_PARSER_ERRNO(&parser_) != HPE_PAUSED) {
    state_ = State::kBad;
  } else if (complete_) {
    state_ = State::kComplete;
  }
  return state_;
}

ReplyReader::State ReplyReader::Close() {
  if (state_ != State::kMore) return state_;
  // The end of the connection ends a body that has no length of its own;
  // a head, a chunk or a counted body cut off there is no reply.
  if (part_ == Part::kBody) http_parser_execute(&parser_, &settings_, nullptr, 0);
  if (complete_) state_ = State::kComplete;
  return state_;
}

int ReplyReader::OnHeaderField(http_parser* p, const char* at, size_t len) {
  ReplyReader* r = static_cast<ReplyReader*>(p->data);
  if (r->in_value_) r->field_.clear();
  r->in_value_ = false;
  r->field_.append(at, len);
  return 0;
}

// Content-Range values are kept; a second one is joined to the first.
int ReplyReader::OnHeaderValue(http_parser* p, const char* at, size_t len) {
  ReplyReader* r = static_cast<ReplyReader*>(p->data);
  if (!r->in_value_) {
    r->in_value_ = true;
    r->in_range_ = strcasecmp(r->field_.c_str(), "Content-Range") == 0;
    if (r->in_range_ && r->has_content_range_) r->content_range_.append(", ");
    if (r->in_range_) r->has_content_range_ = true;
  }
  if (r->in_range_) r->content_range_.append(at, len);
  return 0;
}

int ReplyReader::OnHeadersComplete(http_parser* p) {
  ReplyReader* r = static_cast<ReplyReader*>(p->data);
  if (p->content_length != ULLONG_MAX && p->content_length > r->cap_) {
    r->too_large_ = true;
    return -1;
  }
  // Both readings frame the body alike, or the reply is refused.
  return ((p->flags & F_CHUNKED) != 0) == r->chunked_ ? 0 : -1;
}

int ReplyReader::OnBody(http_parser* p, const char* at, size_t len) {
  ReplyReader* r = static_cast<ReplyReader*>(p->data);
  if (len > r->cap_ - r->body_len_) {
    r->too_large_ = true;
    return -1;
  }
  memcpy(r->body_ + r->body_len_, at, len);
  r->body_len_ += len;
  return 0;
}

int ReplyReader::OnMessageComplete(http_parser* p) {
  static_cast<ReplyReader*>(p->data)->complete_ = true;
  http_parser_pause(p, 1);  // anything after this reply is not ours
  return 0;
}

}  // namespace board
