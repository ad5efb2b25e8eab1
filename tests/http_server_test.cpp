// The upgrade server's request assembly, pages and upgrade handler, fed with
// packets as the network would hand them over.
#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "softap/http_server.h"
#include "softap/softap_server.h"

namespace {

constexpr char kChunkPath[] = "/ota_server/upgrade_chunk.html";
constexpr char kNoCacheHeader[] =
    "HTTP/1.0 200 OK\r\nContent-Type: text/html"
    "\r\nExpires: Mon, 26 Jul 1997 05:00:00 GMT"
    "\r\nCache-Control: no-store, no-cache, must-revalidate, max-age=0, post-check=0, pre-check=0"
    "\r\nPragma: no-cache\r\n\r\n";

// The staging area, the boot record and the console as the handler sees them.
struct FakeDevice {
  std::vector<uint8_t> staging = std::vector<uint8_t>(8192, 0xFF);
  std::vector<std::pair<uint32_t, uint32_t>> writes;  // offset, length
  uint32_t fail_writes_at = UINT32_MAX;              // offset whose write fails
  int marked = 0;
  int extraction_requested = 0;
  int extractor_selected = 0;
  std::string console;

  UpgradeStore Store() {
    return UpgradeStore{this,
                        [](void* c, const uint8_t* d, uint32_t off, uint32_t len) -> int32_t {
                          FakeDevice& f = *static_cast<FakeDevice*>(c);
                          f.writes.push_back({off, len});
                          if (off == f.fail_writes_at || off + len > f.staging.size()) return 4;
                          memcpy(f.staging.data() + off, d, len);
                          return 0;
                        },
                        [](void* c) { ++static_cast<FakeDevice*>(c)->marked; },
                        [](void* c) { ++static_cast<FakeDevice*>(c)->extraction_requested; },
                        [](void* c) { ++static_cast<FakeDevice*>(c)->extractor_selected; },
                        [](void* c, const char* t) { static_cast<FakeDevice*>(c)->console += t; }};
  }
};

// One connection: the packets in, the response (if any) out.
struct Exchange {
  bool answered = false;
  bool completed = false;
  std::string response;
  HttpRequest req{};
};

class HttpServerTest : public ::testing::Test {
 protected:
  FakeDevice device;
  UpgradeState state{};

  // The packets stay alive for the test, as the request points into them.
  std::list<std::string> held;

  Exchange Connect(const std::vector<std::string>& packets) {
    Exchange ex;
    http_request_clear(&ex.req);
    for (const std::string& packet : packets) {
      const std::string& p = held.emplace_back(packet);
      const HttpStep step = http_request_add_packet(
          &ex.req, nullptr, reinterpret_cast<const uint8_t*>(p.data()),
          static_cast<uint16_t>(p.size()));
      if (step == HttpStep::kClose) return ex;
      if (step == HttpStep::kDispatch) {
        HttpOut out{&ex.response, [](void* c, const uint8_t* d, uint32_t n) {
                      static_cast<std::string*>(c)->append(reinterpret_cast<const char*>(d), n);
                    }};
        UpgradeStore store = device.Store();
        ex.completed = http_dispatch(ex.req, out, &state, store);
        ex.answered = true;
        return ex;
      }
    }
    return ex;  // still waiting for more of the request
  }

  static std::string Get(const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: 192.168.10.1\r\n\r\n";
  }
  static std::string Post(uint32_t offset, uint32_t size, const std::string& body) {
    return "POST /ota_server/upgrade_chunk.html?offset=" + std::to_string(offset) +
           "&filesize=" + std::to_string(size) + " HTTP/1.1\r\nHost: 192.168.10.1\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  // The reply body of a chunk post.
  std::string Chunk(uint32_t offset, uint32_t size, const std::string& body) {
    Exchange ex = Connect({Post(offset, size, body)});
    EXPECT_TRUE(ex.answered);
    EXPECT_EQ(ex.response.compare(0, strlen(kNoCacheHeader), kNoCacheHeader), 0);
    return ex.response.substr(std::min(ex.response.size(), strlen(kNoCacheHeader)));
  }
};

TEST_F(HttpServerTest, PagesAreFoundByThePrefixOfTheirPath) {
  struct Case {
    const char* path;
    const char* starts_with;
  } const cases[] = {
      {"/", "HTTP/1.0 301\r\nLocation: /ota_server/upgrade.html\r\n\r\n"},
      {"/ota_server/upgrade.html", "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<!DOCTYPE"},
      {"/ota_server/up", "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<!DOCTYPE"},
      {"/ota_server/mystyle.css", "HTTP/1.0 200 OK\r\nContent-Type: text/css\r\n\r\nbody"},
      {"/ota_server/upgrade.html?x=1", "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n"},
      {"/index.html", "HTTP/1.0 301\r\nLocation: /\r\n\r\n"},
      {"/ota_server/upgrade.htmlx", "HTTP/1.0 301\r\nLocation: /\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Exchange ex = Connect({Get(c.path)});
    ASSERT_TRUE(ex.answered);
    EXPECT_EQ(ex.response.compare(0, strlen(c.starts_with), c.starts_with), 0) << ex.response;
  }
  // The redirects are the whole response.
  EXPECT_EQ(Connect({Get("/")}).response,
            "HTTP/1.0 301\r\nLocation: /ota_server/upgrade.html\r\n\r\n");
  EXPECT_EQ(Connect({Get("/nothing")}).response, "HTTP/1.0 301\r\nLocation: /\r\n\r\n");
}

TEST_F(HttpServerTest, PageTextsHoldWhatTheUserSees) {
  const std::string page = Connect({Get("/ota_server/upgrade.html")}).response;
  for (const char* text : {"OTA2 SoftAP server", "type=\"file\"", "Start upgrade", "580",
                           "Transferring ", "Transfer completed", "Device is rebooting now",
                           "upgrade_chunk.html?offset=", "&filesize=", "mystyle.css"}) {
    EXPECT_NE(page.find(text), std::string::npos) << text;
  }
  EXPECT_NE(Connect({Get("/ota_server/mystyle.css")}).response.find("580px"),
            std::string::npos);
}

TEST_F(HttpServerTest, RequestTextIsCutAtItsDelimiters) {
  Exchange ex = Connect({"POST /ota_server/upgrade_chunk.html?offset=7&filesize=9 HTTP/1.1\r\n"
                         "Content-Length:   3\r\n\r\nabc"});
  ASSERT_TRUE(ex.answered);
  EXPECT_EQ(std::string(ex.req.method.text, ex.req.method.len), "POST");
  EXPECT_EQ(std::string(ex.req.path.text, ex.req.path.len), kChunkPath);
  EXPECT_EQ(std::string(ex.req.query.text, ex.req.query.len), "offset=7&filesize=9");
  EXPECT_EQ(ex.req.content_length, 3u);
  EXPECT_EQ(ex.req.body_len, 3u);
  EXPECT_FALSE(ex.req.body_refused);
}

TEST_F(HttpServerTest, UnparseableRequestsAreClosedWithoutAnAnswer) {
  const std::string long_path(1400, 'a');
  const char* const cases[] = {
      "GET / HTTP/1.1\r\nHost: x\r\n",   // no end of header
      "\r\n\r\nGET / HTTP/1.1\r\n\r\n",  // starts with the end of a header
      "PUT / HTTP/1.1\r\n\r\n",          // neither GET nor POST
      "GET",                             // the method runs to the end
      "\x01\x02\xff\xfe\x00\x10 GET",    // binary
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(Connect({c}).answered);
  }
  // A path or a query that reaches the end of the packet.
  EXPECT_FALSE(Connect({"GET /" + long_path}).answered);
  EXPECT_FALSE(Connect({"GET /x?" + long_path}).answered);
  // A path as long as the packet allows is still answered.
  EXPECT_EQ(Connect({Get("/" + long_path)}).response, "HTTP/1.0 301\r\nLocation: /\r\n\r\n");
}

TEST_F(HttpServerTest, BodyIsAssembledFromUpToThreePackets) {
  const std::string body(1024, 'B');
  const std::string head = Post(0, 5000, body).substr(0, Post(0, 5000, body).size() - 1024);
  Exchange ex = Connect({head, body.substr(0, 500), body.substr(500)});
  ASSERT_TRUE(ex.answered);
  EXPECT_EQ(ex.response.substr(strlen(kNoCacheHeader)), "1024");
  ASSERT_EQ(device.writes.size(), 2u);  // the first packet brought no body bytes
  EXPECT_EQ(device.writes[0], std::make_pair(0u, 500u));
  EXPECT_EQ(device.writes[1], std::make_pair(500u, 524u));
  EXPECT_EQ(device.staging[1023], 'B');
}

TEST_F(HttpServerTest, ContentLengthOf65535IsWaitedFor) {
  HttpRequest req{};
  const std::string p = "POST /ota_server/upgrade_chunk.html?offset=0&filesize=9 HTTP/1.1\r\n"
                        "Content-Length: 65535\r\n\r\nabc";
  EXPECT_EQ(http_request_add_packet(&req, nullptr, reinterpret_cast<const uint8_t*>(p.data()),
                                    static_cast<uint16_t>(p.size())),
            HttpStep::kNeedMore);
  EXPECT_FALSE(req.body_refused);
  EXPECT_EQ(req.content_length, 65535u);
}

TEST_F(HttpServerTest, BodiesTheServerCannotTakeAreAnsweredWithoutWriting) {
  const std::string head = "POST /ota_server/upgrade_chunk.html?offset=0&filesize=5000 HTTP/1.1\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> packets;
  } const cases[] = {
      {"more than three packets", {head + "Content-Length: 1024\r\n\r\n", "a", "b"}},
      {"body past its Content-Length", {head + "Content-Length: 4\r\n\r\n12345678"}},
      {"huge Content-Length", {head + "Content-Length: 99999999999999999999\r\n\r\n"}},
      {"Content-Length above 65535", {head + "Content-Length: 65536\r\n\r\nabc"}},
      {"no offset", {"POST /ota_server/upgrade_chunk.html?filesize=5 HTTP/1.1\r\n"
                     "Content-Length: 5\r\n\r\nabcde"}},
      {"no filesize", {"POST /ota_server/upgrade_chunk.html?offset=0 HTTP/1.1\r\n"
                       "Content-Length: 5\r\n\r\nabcde"}},
      {"no query", {"POST /ota_server/upgrade_chunk.html HTTP/1.1\r\n"
                    "Content-Length: 5\r\n\r\nabcde"}},
      {"offset past 32 bits", {"POST /ota_server/upgrade_chunk.html?offset=4294967296&filesize=5"
                               " HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Exchange ex = Connect(c.packets);
    ASSERT_TRUE(ex.answered);
    EXPECT_EQ(ex.response, std::string(kNoCacheHeader) + "0");
    EXPECT_FALSE(ex.completed);
  }
  EXPECT_TRUE(device.writes.empty());
  EXPECT_EQ(state.chunk_count, 0u);
}

TEST_F(HttpServerTest, ChunksAreTakenOnlyAtTheExpectedOffset) {
  const std::string a(1024, 'a');
  EXPECT_EQ(Chunk(0, 5000, a), "1024");
  EXPECT_EQ(device.console, "Writing chunk 1 of size 1024 from offset 0 \r\n");
  // Unexpected offset: the expected one comes back, nothing is written.
  EXPECT_EQ(Chunk(3072, 5000, std::string(1024, 'x')), "1024");
  // A resent chunk (its reply was lost) is not written twice.
  EXPECT_EQ(Chunk(0, 5000, a), "1024");
  EXPECT_EQ(device.writes.size(), 1u);
  EXPECT_EQ(state.chunk_count, 1u);
  EXPECT_EQ(Chunk(1024, 5000, std::string(1024, 'b')), "2048");
  EXPECT_EQ(device.writes.size(), 2u);
  EXPECT_EQ(device.marked, 0);
}

TEST_F(HttpServerTest, FinalChunkOfA5000ByteFileCompletesTheUpload) {
  state.expected_offset = 4096;
  state.chunk_count = 4;
  const Exchange ex = Connect({Post(4096, 5000, std::string(904, 'z'))});
  EXPECT_TRUE(ex.completed);
  EXPECT_EQ(ex.response, std::string(kNoCacheHeader) + "5000");
  EXPECT_EQ(device.writes.back(), std::make_pair(4096u, 904u));
  EXPECT_EQ(device.marked, 1);
  EXPECT_EQ(device.extraction_requested, 1);
  EXPECT_EQ(device.extractor_selected, 1);
  EXPECT_EQ(device.console,
            "Writing chunk 5 of size 904 from offset 4096 \r\nRebooting.. \r\n");
  EXPECT_EQ(state.expected_offset, 0u);
  EXPECT_EQ(state.chunk_count, 0u);
}

TEST_F(HttpServerTest, OffsetZeroWithFileSizeZeroCompletesAtOnce) {
  const Exchange ex = Connect({Post(0, 0, "")});
  EXPECT_TRUE(ex.completed);
  EXPECT_EQ(ex.response, std::string(kNoCacheHeader) + "0");
  EXPECT_TRUE(device.writes.empty());
  EXPECT_EQ(device.marked, 1);
}

TEST_F(HttpServerTest, ChunkWhoseWriteFailsIsAskedForAgain) {
  device.fail_writes_at = 1024;
  EXPECT_EQ(Chunk(0, 2048, std::string(1024, 'a')), "1024");
  // The last chunk fails: the reply must not be the file size.
  EXPECT_EQ(Chunk(1024, 2048, std::string(1024, 'b')), "1024");
  EXPECT_EQ(device.console,
            "Writing chunk 1 of size 1024 from offset 0 \r\n"
            "Writing chunk 2 of size 1024 from offset 1024 \r\n"
            "Chunk at offset 1024 not stored (4)\r\n");
  EXPECT_EQ(device.marked, 0);
  device.fail_writes_at = UINT32_MAX;
  EXPECT_EQ(Chunk(1024, 2048, std::string(1024, 'b')), "2048");
  EXPECT_EQ(device.marked, 1);
}

TEST_F(HttpServerTest, QueryNumbers) {
  HttpRequest req{};
  const char q[] = "filesize=12&offset=0034&empty=&big=4294967295";
  req.query = HttpText{q, static_cast<uint16_t>(strlen(q))};
  uint32_t v = 1;
  EXPECT_TRUE(http_query_number(req, "offset=", &v));
  EXPECT_EQ(v, 34u);
  EXPECT_TRUE(http_query_number(req, "filesize=", &v));
  EXPECT_EQ(v, 12u);
  EXPECT_TRUE(http_query_number(req, "big=", &v));
  EXPECT_EQ(v, 4294967295u);
  EXPECT_FALSE(http_query_number(req, "empty=", &v));
  EXPECT_FALSE(http_query_number(req, "missing=", &v));
}

}  // namespace

namespace {

// The soft-AP record the server serves on: WPA2 with a passphrase of 8 to 64
// characters, nothing else.
TEST(SoftApRecord, OnlyAProtectedAccessPointIsServed) {
  struct Case {
    uint32_t security;
    uint8_t passphrase_len;
    bool served;
  } const cases[] = {
      {kApSecurityWpa2, 8, true},  {kApSecurityWpa2, 64, true}, {kApSecurityWpa2, 7, false},
      {kApSecurityWpa2, 65, false}, {kApSecurityWpa2, 0, false}, {kApSecurityOpen, 12, false},
      {0x00010001, 12, false},  // only the whole word counts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.security) + "/" + std::to_string(c.passphrase_len));
    uint8_t record[kApRecordSize] = {};
    for (int i = 0; i < 4; ++i) record[kApRecordSecurityAt + i] = uint8_t(c.security >> (8 * i));
    record[kApRecordPassphraseLenAt] = c.passphrase_len;
    EXPECT_EQ(softap_record_protected(record), c.served);
  }
}

}  // namespace
