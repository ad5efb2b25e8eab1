// The host HTTP client's reading of one reply, fed with the bytes as they
// arrive: http-parser takes the reply apart, and a check of the message's
// syntax as HTTP/1.1 defines it runs over the same bytes first, so that a
// reply the device takes is one any careful client reads the same way. Lines
// end in CR LF and nowhere else; the status line is "HTTP/1.x NNN reason";
// header names are tokens, without folded lines; a chunk-size line is hex
// digits with an optional extension. The body goes into the work buffer and
// is measured by its content: a chunked body's framing takes no room there.
#pragma once

#include <http_parser.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace board {

class ReplyReader {
 public:
  enum class State { kMore, kComplete, kBad, kTooLarge };

  // body receives the body, at most cap bytes; the head may take cap bytes.
  ReplyReader(uint8_t* body, size_t cap);
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  // Takes the next bytes of the connection. Bytes after the reply's end are
  // not read (a complete reply stays complete).
  State Feed(const uint8_t* data, size_t len);
  // The server closed the connection: that ends a reply delimited by it.
  State Close();
  State state() const { return state_; }

  uint16_t status() const { return static_cast<uint16_t>(parser_.status_code); }
  size_t body_len() const { return body_len_; }
  bool keep_alive() const;
  bool has_content_range() const { return has_content_range_; }
  const std::string& content_range() const { return content_range_; }

 private:
  enum class Part { kStatusLine, kHeaderLine, kBody, kChunkSize, kChunkData, kChunkEnd,
                    kTrailerLine, kEnd };
  // The syntax check over n bytes; false at the first byte out of place.
  bool Check(const uint8_t* data, size_t n);
  bool LineDone();

  static int OnHeaderField(http_parser* p, const char* at, size_t len);
  static int OnHeaderValue(http_parser* p, const char* at, size_t len);
  static int OnHeadersComplete(http_parser* p);
  static int OnBody(http_parser* p, const char* at, size_t len);
  static int OnMessageComplete(http_parser* p);

  uint8_t* body_;
  size_t cap_;
  size_t body_len_ = 0;
  State state_ = State::kMore;
  bool complete_ = false;
  bool too_large_ = false;

  http_parser parser_;
  http_parser_settings settings_;
  std::string field_;  // header being read by the parser
  bool in_value_ = false;
  bool in_range_ = false;
  std::string content_range_;
  bool has_content_range_ = false;

  // The syntax check's own reading.
  Part part_ = Part::kStatusLine;
  std::string line_;   // the line read so far, without its CR
  bool cr_ = false;    // a CR ended the line; an LF must follow
  size_t head_len_ = 0;
  bool chunked_ = false;
  uint64_t chunk_left_ = 0;
  int chunk_end_ = 0;  // bytes of the CR LF after a chunk's data seen
};

}  // namespace board
