// The upgrade server's pages and answers: the page table, the response
// header writer, the upgrade handler that stores the uploaded chunks, the
// device's description for the page, and the dispatch of one assembled
// request. Nothing here touches the network;
// softap_server runs it on the platform's TCP server socket.
#pragma once

#include <cstdint>

#include "http_request.h"

// Where the response bytes go (the connection's response stream).
struct HttpOut {
  void* ctx;
  void (*write)(void* ctx, const uint8_t* data, uint32_t len);
};

enum class PageKind : uint8_t {
  kRaw,       // the stored bytes are the whole response
  kResource,  // plain 200 header, then the stored bytes
  kDynamic,   // 200 header with the no-cache block, then the upgrade handler
  kDevice,    // 200 header with the no-cache block, then the device as JSON
};

struct Page {
  const char* path;
  const char* content_type;
  PageKind kind;
  const uint8_t* data;
  uint32_t len;
};

// The pages, in the order they are matched.
constexpr uint32_t kPageCount = 5;
extern const Page kPages[kPageCount];

// The first page whose path begins with the request's path (compared over
// the request path's length), or null.
const Page* http_find_page(const HttpText& path);

// "HTTP/1.0 200 OK", the content type and, for a dynamic page, the lines
// that keep browsers and proxies from caching the answer.
void http_write_header(HttpOut& out, const char* content_type, bool no_cache);

// The bytes of a file's start that tell one image from another: its header,
// whose CRC covers the component headers.
constexpr uint32_t kUpgradeFileHead = 132;

// Where an upload stands; kept between requests, back to zero when an
// upload ends. The expected offset is the end of what was written.
struct UpgradeState {
  uint32_t expected_offset;
  uint32_t chunk_count;
  uint32_t file_size;  // as the page gave it with offset 0
  uint8_t head[kUpgradeFileHead];  // the start of that file, as written
  uint32_t head_len;
};

// What the upgrade handler needs of the device.
struct UpgradeStore {
  void* ctx;
  // Writes a piece of the staged image at an offset (0 starts a new image);
  // 0 on success, otherwise *reason says why.
  int32_t (*write)(void* ctx, const uint8_t* data, uint32_t offset, uint32_t len,
                   const char** reason);
  // Takes the staged image for extraction if it is complete and whole; 0 on
  // success, otherwise *reason says why.
  int32_t (*finish)(void* ctx, const char** reason);
  // Sets the boot record to extract the staged image; 0 once it is written.
  int32_t (*request_extraction)(void* ctx);
  // Selects the extractor as the application the boot loader starts next.
  void (*select_extractor)(void* ctx);
  // Console text, as it stands.
  void (*print)(void* ctx, const char* text);
};

// The chunk size the page sends; the handler expects the next chunk there.
constexpr uint32_t kUpgradeChunk = 1024;

// Takes one chunk of an upload and writes the next position the page is to
// send, in decimal, or "Transfer failed: " and the reason when the upload
// cannot go on. True when this chunk completed the upload.
bool upgrade_handle_chunk(UpgradeState* state, const UpgradeStore& store,
                          const HttpRequest& req, HttpOut& out);

// The device the page talks to, as the server found it when it started.
// Texts are zero-terminated within their arrays.
constexpr uint32_t kDeviceTextMax = 32;
struct DeviceInfo {
  char platform[kDeviceTextMax + 1];
  char ssid[kDeviceTextMax + 1];  // the access point's name
  bool has_version;               // false: no image tells the version
  uint16_t software_major;
  uint16_t software_minor;
  char image_key[kDeviceTextMax + 1];  // the built-in key's short name; "": none
};

// {"platform": ..., "version": "MAJOR.MINOR" or null, "ssid": ...,
// "image_key": "sha256:..." or null}; the texts
// as JSON strings (quote, backslash and control bytes escaped).
void http_write_device_json(HttpOut& out, const DeviceInfo& device);

// Answers one assembled request. True when it completed an upload, so that
// the server stops and reboots the device.
bool http_dispatch(const HttpRequest& req, HttpOut& out, UpgradeState* state,
                   const UpgradeStore& store, const DeviceInfo& device);
