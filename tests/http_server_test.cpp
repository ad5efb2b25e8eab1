// The upgrade server's request assembly, pages and upgrade handler, fed with
// packets as the network would hand them over.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "extractor_fixture.h"
#include "ota2/ota2_extract.h"
#include "ota2/ota2_image.h"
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
  const char* finish_refusal = nullptr;              // set: the image is not taken
  int finished = 0;
  int extraction_requested = 0;
  bool request_fails = false;                        // the boot record is not written
  int extractor_selected = 0;
  std::string console;

  UpgradeStore Store() {
    return UpgradeStore{
        this,
        [](void* c, const uint8_t* d, uint32_t off, uint32_t len, const char** reason) -> int32_t {
          FakeDevice& f = *static_cast<FakeDevice*>(c);
          f.writes.push_back({off, len});
          if (off == f.fail_writes_at || off + len > f.staging.size()) {
            *reason = "the flash write failed";
            return 4;
          }
          memcpy(f.staging.data() + off, d, len);
          return 0;
        },
        [](void* c, const char** reason) -> int32_t {
          FakeDevice& f = *static_cast<FakeDevice*>(c);
          ++f.finished;
          if (f.finish_refusal == nullptr) return 0;
          *reason = f.finish_refusal;
          return 4;
        },
        [](void* c) -> int32_t {
          FakeDevice& f = *static_cast<FakeDevice*>(c);
          ++f.extraction_requested;
          return f.request_fails ? 4 : 0;
        },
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
  DeviceInfo info{"SENSOR_HW25_EVAL", "Lab AP", true, 2, 7};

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
        ex.completed = http_dispatch(ex.req, out, &state, store, info);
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
  int completions = 0;  // chunk posts that ended an upload
  // The reply body of a chunk post.
  std::string Chunk(uint32_t offset, uint32_t size, const std::string& body) {
    Exchange ex = Connect({Post(offset, size, body)});
    EXPECT_TRUE(ex.answered);
    completions += ex.completed ? 1 : 0;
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
    EXPECT_FALSE(ex.completed);  // serving a page does not end the server
    EXPECT_EQ(ex.response.compare(0, strlen(c.starts_with), c.starts_with), 0) << ex.response;
  }
  // The redirects are the whole response.
  EXPECT_EQ(Connect({Get("/")}).response,
            "HTTP/1.0 301\r\nLocation: /ota_server/upgrade.html\r\n\r\n");
  EXPECT_EQ(Connect({Get("/nothing")}).response, "HTTP/1.0 301\r\nLocation: /\r\n\r\n");
}

TEST_F(HttpServerTest, PageTextsHoldWhatTheUserSees) {
  const std::string page = Connect({Get("/ota_server/upgrade.html")}).response;
  for (const char* text : {"OTA2 SoftAP server", "type=\"file\"", "Start upgrade", "device.json",
                           "Transferring ", "Transfer completed", "Device is rebooting now",
                           "upgrade_chunk.html?offset=", "&filesize=", "mystyle.css"}) {
    EXPECT_NE(page.find(text), std::string::npos) << text;
  }
  EXPECT_NE(Connect({Get("/ota_server/mystyle.css")}).response.find("580px"),
            std::string::npos);
}

// The device's description beside the page: JSON that is never cached (every
// device answers at the same address), whatever bytes the access point's name
// holds, and nothing of an upload touched.
TEST_F(HttpServerTest, DeviceIsDescribedAsJson) {
  constexpr char kJsonHeader[] =
      "HTTP/1.0 200 OK\r\nContent-Type: application/json"
      "\r\nExpires: Mon, 26 Jul 1997 05:00:00 GMT"
      "\r\nCache-Control: no-store, no-cache, must-revalidate, max-age=0, post-check=0, pre-check=0"
      "\r\nPragma: no-cache\r\n\r\n";
  struct Case {
    DeviceInfo info;
    const char* body;
  } const cases[] = {
      {{"SENSOR_HW25_EVAL", "Lab AP", true, 2, 7},
       "{\"platform\": \"SENSOR_HW25_EVAL\", \"version\": \"2.7\", \"ssid\": \"Lab AP\"}\n"},
      {{"SENSOR_HW25_EVAL", "", false, 9, 9},
       "{\"platform\": \"SENSOR_HW25_EVAL\", \"version\": null, \"ssid\": \"\"}\n"},
      {{"P", "a\"b\\c\x01\n\x1f \x7f\xc3\xa9", true, 65535, 0},
       "{\"platform\": \"P\", \"version\": \"65535.0\", "
       "\"ssid\": \"a\\\"b\\\\c\\u0001\\u000a\\u001f \x7f\xc3\xa9\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    info = c.info;
    const Exchange ex = Connect({Get("/ota_server/device.json")});
    ASSERT_TRUE(ex.answered);
    EXPECT_FALSE(ex.completed);
    EXPECT_EQ(ex.response, std::string(kJsonHeader) + c.body);
  }
  // A name that fills its array to the end is cut at 32 bytes.
  memset(info.ssid, 'x', sizeof info.ssid);
  const std::string body = Connect({Get("/ota_server/device.json")}).response;
  EXPECT_NE(body.find("\"ssid\": \"" + std::string(32, 'x') + "\"}"), std::string::npos) << body;
  EXPECT_TRUE(device.writes.empty());
  EXPECT_EQ(device.console, "");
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
  EXPECT_EQ(device.finished, 0);
  EXPECT_EQ(completions, 0);  // the server goes on serving
}

TEST_F(HttpServerTest, ChunksOfAnotherFileOrRunningPastTheFileAreNotWritten) {
  EXPECT_EQ(Chunk(0, 1500, std::string(1024, 'a')), "1024");
  // 1024 + 1024 passes the 1500 bytes the page announced: answered with the
  // expected offset, nothing written.
  EXPECT_EQ(Chunk(1024, 1500, std::string(1024, 'b')), "1024");
  EXPECT_EQ(device.writes.size(), 1u);
  // The next chunk of a file of another size, which it would complete.
  state = UpgradeState{};
  EXPECT_EQ(Chunk(0, 3000, std::string(1024, 'a')), "1024");
  EXPECT_EQ(Chunk(1024, 2048, std::string(1024, 'b')), "1024");
  EXPECT_EQ(device.writes.size(), 2u);
  EXPECT_EQ(device.finished, 0);
  // A first chunk longer than its whole file.
  state = UpgradeState{};
  EXPECT_EQ(Chunk(0, 10, std::string(11, 'c')), "0");
  EXPECT_EQ(device.writes.size(), 2u);
  EXPECT_EQ(Chunk(0, 10, std::string(10, 'c')), "10");
  EXPECT_EQ(device.writes.size(), 3u);
  EXPECT_EQ(device.finished, 1);
}

TEST_F(HttpServerTest, FinalChunkOfA5000ByteFileCompletesTheUpload) {
  state.expected_offset = 4096;
  state.chunk_count = 4;
  state.file_size = 5000;  // as the first chunk gave it
  const Exchange ex = Connect({Post(4096, 5000, std::string(904, 'z'))});
  EXPECT_TRUE(ex.completed);
  EXPECT_EQ(ex.response, std::string(kNoCacheHeader) + "5000");
  EXPECT_EQ(device.writes.back(), std::make_pair(4096u, 904u));
  EXPECT_EQ(device.finished, 1);
  EXPECT_EQ(device.extraction_requested, 1);
  EXPECT_EQ(device.extractor_selected, 1);
  EXPECT_EQ(device.console,
            "Writing chunk 5 of size 904 from offset 4096 \r\nRebooting.. \r\n");
  EXPECT_EQ(state.expected_offset, 0u);
  EXPECT_EQ(state.chunk_count, 0u);
}

TEST_F(HttpServerTest, AnUploadTheDeviceDoesNotTakeEndsWithTheReason) {
  // An empty post, and a file that reaches its end but is not taken whole.
  device.finish_refusal = "no image was received";
  Exchange ex = Connect({Post(0, 0, "")});
  EXPECT_FALSE(ex.completed);
  EXPECT_EQ(ex.response, std::string(kNoCacheHeader) + "Transfer failed: no image was received");
  EXPECT_TRUE(device.writes.empty());
  EXPECT_EQ(device.finished, 1);

  device.finish_refusal = "the image is incomplete";
  EXPECT_EQ(Chunk(0, 1500, std::string(1024, 'a')), "1024");
  EXPECT_EQ(Chunk(1024, 1500, std::string(476, 'b')), "Transfer failed: the image is incomplete");
  EXPECT_EQ(device.extraction_requested, 0);
  EXPECT_EQ(device.extractor_selected, 0);
  EXPECT_NE(device.console.find("Transfer failed: the image is incomplete\r\n"), std::string::npos);
  EXPECT_EQ(device.console.find("Rebooting"), std::string::npos);
  // The next upload starts from the beginning.
  EXPECT_EQ(state.expected_offset, 0u);
  EXPECT_EQ(Chunk(1024, 1500, std::string(476, 'b')), "0");
}

// A whole image whose extraction cannot be asked for in the boot record is
// not reported as done: the device would reboot and never extract it.
TEST_F(HttpServerTest, AnUploadWhoseExtractionCannotBeRequestedFailsWithTheReason) {
  device.request_fails = true;
  state.expected_offset = 1024;
  state.chunk_count = 1;
  state.file_size = 1500;
  const Exchange ex = Connect({Post(1024, 1500, std::string(476, 'b'))});
  EXPECT_FALSE(ex.completed);
  EXPECT_EQ(ex.response,
            std::string(kNoCacheHeader) + "Transfer failed: the boot record was not written");
  EXPECT_EQ(device.extraction_requested, 1);
  EXPECT_EQ(device.extractor_selected, 0);
  EXPECT_EQ(device.console.find("Rebooting"), std::string::npos);
  EXPECT_EQ(state.expected_offset, 0u);
}

TEST_F(HttpServerTest, ChunkWhoseWriteFailsEndsTheUploadWithTheReason) {
  device.fail_writes_at = 1024;
  EXPECT_EQ(Chunk(0, 2048, std::string(1024, 'a')), "1024");
  EXPECT_EQ(Chunk(1024, 2048, std::string(1024, 'b')), "Transfer failed: the flash write failed");
  EXPECT_EQ(device.console,
            "Writing chunk 1 of size 1024 from offset 0 \r\n"
            "Writing chunk 2 of size 1024 from offset 1024 \r\n"
            "Transfer failed: the flash write failed\r\n");
  EXPECT_EQ(device.finished, 0);
  EXPECT_EQ(state.expected_offset, 0u);
}

TEST_F(HttpServerTest, TheNextOffsetIsTheEndOfWhatWasWritten) {
  // Chunks of any length: the page is asked for the byte after the last one
  // in, so no hole opens and the end is reached exactly.
  EXPECT_EQ(Chunk(0, 3000, std::string(1400, 'a')), "1400");
  EXPECT_EQ(Chunk(1400, 3000, std::string(100, 'b')), "1500");
  EXPECT_EQ(Chunk(2524, 3000, std::string(476, 'x')), "1500");  // where 1024-byte steps would go
  const Exchange ex = Connect({Post(1500, 3000, std::string(1500, 'c'))});
  EXPECT_TRUE(ex.completed);
  EXPECT_EQ(ex.response, std::string(kNoCacheHeader) + "3000");
  EXPECT_EQ(device.writes, (std::vector<std::pair<uint32_t, uint32_t>>{
                               {0, 1400}, {1400, 100}, {1500, 1500}}));
  EXPECT_EQ(device.finished, 1);
}

TEST_F(HttpServerTest, OffsetZeroOfAnotherFileStartsANewImageAndOfTheSameFileResumes) {
  const std::string a(2048, 'a');
  std::string b = a;
  b[131] = 'B';  // the last byte of the image header differs
  struct Case {
    const char* name;
    uint32_t size;
    std::string first;
    std::string reply;  // to offset 0 after two chunks of a are in
  } const cases[] = {
      {"the same file: it goes on where the device is", 5000, a.substr(0, 1024), "2048"},
      {"the same file, compared as far as it goes", 5000, a.substr(0, 100), "2048"},
      {"another header", 5000, b.substr(0, 1024), "1024"},
      {"another size", 5001, a.substr(0, 1024), "1024"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state = UpgradeState{};
    device.writes.clear();
    EXPECT_EQ(Chunk(0, 5000, a.substr(0, 1024)), "1024");
    EXPECT_EQ(Chunk(1024, 5000, a.substr(1024, 1024)), "2048");
    EXPECT_EQ(Chunk(0, c.size, c.first), c.reply);
    const bool restarted = c.reply == "1024";
    EXPECT_EQ(device.writes.size(), restarted ? 3u : 2u);
    if (restarted) {
      EXPECT_EQ(device.writes.back(), std::make_pair(0u, 1024u));
      EXPECT_EQ(state.chunk_count, 1u);
      EXPECT_EQ(Chunk(2048, c.size, a.substr(0, 1024)), "1024");  // the old position is gone
    }
  }
}

TEST_F(HttpServerTest, MethodsAreMatchedAtTheStartAndHeaderNamesInAnyCase) {
  const std::string line = "/ota_server/upgrade_chunk.html?offset=0&filesize=9 HTTP/1.1\r\n";
  EXPECT_FALSE(Connect({"XYZPOST " + line + "Content-Length: 3\r\n\r\nabc"}).answered);
  EXPECT_FALSE(Connect({"POSTX " + line + "Content-Length: 3\r\n\r\nabc"}).answered);
  EXPECT_FALSE(Connect({"PUT / HTTP/1.1\r\nX: GET POST\r\n\r\n"}).answered);
  EXPECT_TRUE(device.writes.empty());
  struct Case {
    const char* header;
    uint32_t length;
  } const cases[] = {
      {"content-length: 3", 3},
      {"CONTENT-LENGTH:3", 3},
      {"Content-length:   3", 3},
      {"X-Content-Length: 3", 0},  // another header
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    HttpRequest req{};
    const std::string p = "POST " + line + "Host: x\r\n" + c.header + "\r\n\r\n";
    http_request_add_packet(&req, nullptr, reinterpret_cast<const uint8_t*>(p.data()),
                            static_cast<uint16_t>(p.size()));
    EXPECT_EQ(req.content_length, c.length);
  }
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
  // A missing key is not read at the start of the query.
  const char digits[] = "00000000123";
  req.query = HttpText{digits, static_cast<uint16_t>(strlen(digits))};
  EXPECT_FALSE(http_query_number(req, "missing=", &v));
}

}  // namespace

namespace {

using testing_support::Bytes;
using testing_support::BuildDct;
using testing_support::BuildImage;
using testing_support::ImageRecipe;
using testing_support::kCopyA;
using testing_support::kStaging;
using testing_support::Pattern;

// Uploads through the handler into the simulated device's staging area and
// boot record, as the page sends them; every sector erase is counted.
class UploadTest : public testing_support::ExtractorTest {
 protected:
  UpgradeState state{};
  std::map<uint32_t, int> erases;  // sector -> erases
  std::list<std::string> held;

  void SetUp() override {
    ExtractorTest::SetUp();
    // An image that an earlier test left half-written is not in progress here.
    (void)ota2_finish_staged(STATUS_DOWNLOAD_FAILED, nullptr);
    Put(kCopyA, BuildDct({.boot_type = BOOT_IDLE, .sequence = 5}));  // as a SoftAP run leaves it
    world.flash.on_erase = [this](uint32_t sector) { ++erases[sector]; };
  }

  // The reply body to one chunk; *completed when it ended the upload.
  std::string Post(uint32_t offset, uint32_t size, const Bytes& file, uint32_t len,
                   bool* completed = nullptr) {
    const std::string body(file.begin() + offset, file.begin() + offset + len);
    const std::string& p = held.emplace_back(
        "POST /ota_server/upgrade_chunk.html?offset=" + std::to_string(offset) +
        "&filesize=" + std::to_string(size) + " HTTP/1.1\r\nContent-Length: " +
        std::to_string(len) + "\r\n\r\n" + body);
    HttpRequest req{};
    EXPECT_EQ(http_request_add_packet(&req, nullptr, reinterpret_cast<const uint8_t*>(p.data()),
                                      static_cast<uint16_t>(p.size())),
              HttpStep::kDispatch);
    std::string response;
    HttpOut out{&response, [](void* c, const uint8_t* d, uint32_t n) {
                  static_cast<std::string*>(c)->append(reinterpret_cast<const char*>(d), n);
                }};
    const bool done = http_dispatch(req, out, &state, softap_upgrade_store(), DeviceInfo{});
    if (completed != nullptr) *completed = done;
    return response.substr(std::min(response.size(), strlen(kNoCacheHeader)));
  }

  // The page's loop: the next chunk where the reply says, until the reply
  // is not a position below the size. The last reply.
  std::string Upload(const Bytes& file, uint32_t size, uint32_t chunk, bool* completed) {
    uint32_t at = 0;
    for (;;) {
      const uint32_t n = std::min<uint32_t>(chunk, size - at);
      const std::string reply = Post(at, size, file, n, completed);
      if (reply.empty() || reply.find_first_not_of("0123456789") != std::string::npos) return reply;
      const uint32_t next = static_cast<uint32_t>(std::stoul(reply));
      if (next >= size || next == at) return reply;
      at = next;
    }
  }

  uint8_t BootType() {
    BootRecord record{};
    EXPECT_EQ(ota2_read_boot_record(&record), RESULT_OK);
    return record.boot_type;
  }
  uint16_t StagedStatus() {
    Ota2ImageHeader h;
    EXPECT_EQ(ota2_read_ota2_header(OTA2_IMAGE_TYPE_STAGED, &h), RESULT_OK);
    return h.status;
  }
  static Bytes File(size_t data_size) {
    ImageRecipe recipe;
    recipe.components = {{"app", 1, 0, 0x300000, 0x100000, Pattern(data_size, 3)},
                         {"res", 1, 0, 0x400000, 0x1000, Pattern(300, 4)}};
    recipe.status = 0;  // as image files carry them
    recipe.bytes_received = 0;
    return BuildImage(recipe);
  }
};

TEST_F(UploadTest, AWholeImageIsTakenWithEverySectorErasedAtMostTwice) {
  struct Case {
    size_t data_size;
    uint32_t chunk;
  } const cases[] = {{5000, 1024}, {5000, 1400}, {5000, 97}, {900000, 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.data_size) + " in chunks of " + std::to_string(c.chunk));
    Put(kCopyA, BuildDct({.boot_type = BOOT_IDLE, .sequence = 5}));
    world.boot_app_selections.clear();
    erases.clear();
    const Bytes file = File(c.data_size);
    const uint32_t size = static_cast<uint32_t>(file.size());
    bool completed = false;
    EXPECT_EQ(Upload(file, size, c.chunk, &completed), std::to_string(size));
    EXPECT_TRUE(completed);
    Ota2ImageHeader h;
    ASSERT_EQ(ota2_read_ota2_header(OTA2_IMAGE_TYPE_STAGED, &h), RESULT_OK);
    EXPECT_EQ(h.status, 6);  // extract on boot
    EXPECT_EQ(h.bytes_received, size);
    Bytes expected = file;
    testing_support::SetBe16(&expected, testing_support::kStatusAt, 6);
    testing_support::SetBe32(&expected, testing_support::kBytesReceivedAt, size);
    EXPECT_TRUE(Get(kStaging, size) == expected);
    EXPECT_EQ(BootType(), 3);
    EXPECT_EQ(world.boot_app_selections, std::vector<uint32_t>{2});
    // Wear: the header sector at its start and its end, every other staging
    // sector once, whatever the size of the image and of its chunks; the
    // boot record's DCT writes add no more than that anywhere.
    EXPECT_EQ(erases[kStaging], 2);
    for (uint32_t sector = kStaging + 4096; sector < kStaging + size; sector += 4096) {
      EXPECT_EQ(erases[sector], 1) << std::hex << sector;
    }
    for (const auto& [sector, count] : erases) EXPECT_LE(count, 2) << std::hex << sector;
  }
}

TEST_F(UploadTest, UploadsThatWriteNothingLeaveAnExtractedImageAndTheBootRecordAsTheyWere) {
  ImageRecipe recipe;
  recipe.components = {{"app", 1, 0, 0x300000, 0x10000, Pattern(3000, 5)}};
  recipe.status = 7;  // extracted
  const Bytes staged = BuildImage(recipe);
  Bytes tiny = File(5000);
  testing_support::SetBe32(&tiny, 122, 200);  // image_size: less than its first chunk
  struct Case {
    const char* name;
    const Bytes* first;  // a first chunk before the empty post
    const char* reply;
  } const cases[] = {
      {"an empty post", nullptr, "Transfer failed: no image was received"},
      {"an empty post after a refused first chunk", &tiny, "Transfer failed: no image was received"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(kStaging, staged);
    erases.clear();
    if (c.first != nullptr) {
      EXPECT_EQ(Post(0, 5000, *c.first, 1024), "Transfer failed: component 0 data outside the image");
    }
    bool completed = true;
    EXPECT_EQ(Post(0, 0, staged, 0, &completed), c.reply);
    EXPECT_FALSE(completed);
    EXPECT_TRUE(Get(kStaging, staged.size()) == staged);
    EXPECT_TRUE(erases.empty());
    EXPECT_EQ(BootType(), BOOT_IDLE);
    EXPECT_TRUE(world.boot_app_selections.empty());
  }
}

TEST_F(UploadTest, AnImageWhoseStoredBytesNoLongerCheckWholeIsRefusedAtItsEnd) {
  const Bytes file = File(9000);
  const uint32_t size = static_cast<uint32_t>(file.size());
  ASSERT_EQ(Post(0, size, file, 1024), "1024");  // the headers are in and validated
  // A bit of a component header lost in the flash.
  Bytes flipped = Get(kStaging + 140, 1);
  flipped[0] ^= 0x01;
  Put(kStaging + 140, flipped);
  bool completed = true;
  const std::string reply = Upload(file, size, 1024, &completed);
  EXPECT_EQ(reply.rfind("Transfer failed: ", 0), 0u) << reply;
  EXPECT_GT(reply.size(), strlen("Transfer failed: "));
  EXPECT_FALSE(completed);
  EXPECT_EQ(StagedStatus(), 2);
  EXPECT_EQ(BootType(), BOOT_IDLE);
}

TEST_F(UploadTest, AnImageThatIsNotWholeIsRefusedWithTheReason) {
  const Bytes file = File(9000);
  const uint32_t size = static_cast<uint32_t>(file.size());
  bool completed = true;
  EXPECT_EQ(Upload(file, size - 500, 1024, &completed), "Transfer failed: the image is incomplete");
  EXPECT_FALSE(completed);
  EXPECT_EQ(StagedStatus(), 2 /* download failed */);
  EXPECT_EQ(BootType(), BOOT_IDLE);
  EXPECT_TRUE(world.boot_app_selections.empty());
  EXPECT_NE(TakeConsole().find("Transfer failed: the image is incomplete\r\n"), std::string::npos);
}

// What the headers decide is refused with the first chunk, in the device's
// words, before anything is written: the extracted image stays as it was.
TEST_F(UploadTest, WhatTheHeadersDecideIsRefusedWithTheFirstChunk) {
  ImageRecipe installed;
  installed.components = {{"app", 1, 0, 0x300000, 0x10000, Pattern(3000, 5)}};
  installed.status = 7;  // extracted
  const Bytes staged = BuildImage(installed);
  const auto image = [](auto change) {
    ImageRecipe r;
    r.components = {{"app", 1, 0, 0x300000, 0x10000, Pattern(3000, 8)}};
    r.status = 0;
    r.bytes_received = 0;
    change(&r);
    return BuildImage(r);
  };
  Bytes bad_crc = File(9000);
  bad_crc[60] ^= 0x01;  // in the header the CRC covers
  const struct Case {
    const char* name;
    Bytes file;
    const char* reason;
  } cases[] = {
      {"a raw application", Pattern(9000, 9), "not an OTA2 image"},
      {"another platform", image([](ImageRecipe* r) { r->platform = "OTHER_BOARD_0000"; }),
       "image for another platform"},
      {"another platform in the 16th character", image([](ImageRecipe* r) { r->platform = "SENSOR_HW25_EVAX"; }),
       "image for another platform"},
      {"format version 2", image([](ImageRecipe* r) { r->version = 2; }), "format version 2"},
      {"header CRC", bad_crc, "header CRC mismatch"},
      {"into the boot loader area", image([](ImageRecipe* r) { r->components[0].dest = 0; }),
       "component 0 reaches the boot loader area"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(kStaging, staged);
    erases.clear();
    TakeConsole();
    bool completed = true;
    const std::string reply = std::string("Transfer failed: ") + c.reason;
    EXPECT_EQ(Post(0, static_cast<uint32_t>(c.file.size()), c.file, 1024, &completed), reply);
    EXPECT_FALSE(completed);
    EXPECT_TRUE(Get(kStaging, staged.size()) == staged);
    EXPECT_TRUE(erases.empty());
    EXPECT_EQ(BootType(), BOOT_IDLE);
    EXPECT_NE(TakeConsole().find(reply + "\r\n"), std::string::npos);
  }
}

TEST_F(UploadTest, TheHeadersAreCheckedWithTheChunkThatCompletesThem) {
  ImageRecipe recipe;
  recipe.components = {{"app", 1, 0, 0x300000, 0x10000, Pattern(3000, 5)},
                       {"res", 1, 0, 0x320000, 0x1000, Pattern(300, 6)}};
  recipe.platform = "OTHER_BOARD_0000";
  const Bytes image = BuildImage(recipe);
  const uint32_t headers_end =
      std::max<uint32_t>(132 + 54 * 2, testing_support::DataStart(image));
  uint32_t refused_at = 0;
  for (uint32_t at = 0; at < 1000 && refused_at == 0; at += 50) {
    if (ota2_write(image.data() + at, at, 50) != RESULT_OK) refused_at = at + 50;
  }
  EXPECT_EQ(refused_at, (headers_end + 49) / 50 * 50);
}

TEST_F(UploadTest, AnUploadUnderWayNeverLooksComplete) {
  const Bytes file = File(20000);
  const uint32_t size = static_cast<uint32_t>(file.size());
  uint32_t at = 0;
  for (; at < size / 2; at += 1024) {
    ASSERT_EQ(Post(at, size, file, 1024), std::to_string(at + 1024));
    Ota2ImageHeader h;
    ASSERT_EQ(ota2_read_ota2_header(OTA2_IMAGE_TYPE_STAGED, &h), RESULT_OK);
    EXPECT_EQ(h.status, 1) << at;  // download in progress
    EXPECT_NE(h.bytes_received, size) << at;
  }
  EXPECT_EQ(ota2_staged_position(), at);
  EXPECT_NE(ota2_extract(OTA2_IMAGE_TYPE_STAGED), RESULT_OK);
  EXPECT_EQ(BootType(), BOOT_IDLE);
}

// What the page is told of the device, from its flash: the version of the
// application in place and the access point's name.
class DescribeDeviceTest : public testing_support::ExtractorTest {
 protected:
  // An image header whose software version is major.minor, with a status.
  static Bytes Image(uint16_t major, uint16_t minor, uint16_t status) {
    ImageRecipe recipe;
    recipe.components = {{"app", 1, 0, 0x300000, 0x100000, Pattern(200, 5)}};
    recipe.status = status;
    Bytes image = BuildImage(recipe);
    testing_support::SetBe16(&image, 2, major);
    testing_support::SetBe16(&image, 4, minor);
    return image;
  }
  void Blank() {
    Put(kStaging, Bytes(4096, 0xFF));
    Put(testing_support::kFactory, Bytes(4096, 0xFF));
  }
  static std::string Version(const DeviceInfo& d) {
    return d.has_version ? std::to_string(d.software_major) + "." +
                               std::to_string(d.software_minor)
                         : "none";
  }
};

TEST_F(DescribeDeviceTest, VersionIsTheExtractedImagesElseTheFactoryImages) {
  struct Case {
    const char* name;
    int staged_status;   // -1: no image there
    int factory;         // 0: no image there, else its major version
    const char* version;
  } const cases[] = {
      {"extracted update", 7, 1, "3.4"},
      {"extracted update, no factory image", 7, 0, "3.4"},
      {"update not extracted", 6, 1, "1.9"},
      {"failed download", 2, 1, "1.9"},
      {"factory image only", -1, 6, "6.9"},
      {"blank flash", -1, 0, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Blank();
    if (c.staged_status >= 0) Put(kStaging, Image(3, 4, uint16_t(c.staged_status)));
    if (c.factory != 0) Put(testing_support::kFactory, Image(uint16_t(c.factory), 9, 5));
    uint8_t record[kApRecordSize] = {};
    DeviceInfo d{};
    softap_describe_device(record, &d);
    EXPECT_EQ(Version(d), c.version);
    EXPECT_STREQ(d.platform, "SENSOR_HW25_EVAL");
  }
  // A header that is not an image's (wrong magic or format version) tells nothing.
  for (size_t at : {size_t{0}, size_t{48}}) {
    Blank();
    Bytes image = Image(6, 1, 5);
    image[at + 1] ^= 0x40;
    Put(testing_support::kFactory, image);
    uint8_t record[kApRecordSize] = {};
    DeviceInfo d{};
    softap_describe_device(record, &d);
    EXPECT_FALSE(d.has_version) << at;
  }
}

TEST_F(DescribeDeviceTest, AccessPointNameIsTheRecordsUpTo32Bytes) {
  struct Case {
    uint8_t len;
    std::string ssid;
  } const cases[] = {{6, "Lab AP"}, {0, ""}, {32, std::string(32, 'n')}, {200, std::string(32, 'n')}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.len));
    uint8_t record[kApRecordSize];
    memset(record, 'n', sizeof record);
    record[0] = c.len;
    memcpy(record + 1, "Lab AP", c.len == 6 ? 6 : 0);
    DeviceInfo d;
    memset(&d, 'z', sizeof d);  // nothing of an earlier description stays
    softap_describe_device(record, &d);
    EXPECT_EQ(std::string(d.ssid), c.ssid);
  }
}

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
      {0x01000001, 12, false},
      {0x80000001, 12, false},  // a top bit shifted out would leave 1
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
