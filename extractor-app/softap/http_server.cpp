#include "http_server.h"

#include <cstdio>
#include <cstring>

#include "softap/page_data.h"

namespace {

constexpr char kRedirectToPage[] = "HTTP/1.0 301\r\nLocation: /ota_server/upgrade.html\r\n\r\n";
constexpr char kRedirectToRoot[] = "HTTP/1.0 301\r\nLocation: /\r\n\r\n";
constexpr char kNoCache[] =
    "\r\nExpires: Mon, 26 Jul 1997 05:00:00 GMT"
    "\r\nCache-Control: no-store, no-cache, must-revalidate, max-age=0, post-check=0, pre-check=0"
    "\r\nPragma: no-cache";

void Write(HttpOut& out, const char* text) {
  out.write(out.ctx, reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(strlen(text)));
}

void WriteNumber(HttpOut& out, uint32_t value) {
  char text[12];
  snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(value));
  Write(out, text);
}

template <typename... Args>
void Print(const UpgradeStore& store, const char* fmt, Args... args) {
  char line[80];
  snprintf(line, sizeof line, fmt, args...);
  store.print(store.ctx, line);
}

}  // namespace

const Page kPages[kPageCount] = {
    {"/", nullptr, PageKind::kRaw, reinterpret_cast<const uint8_t*>(kRedirectToPage),
     sizeof kRedirectToPage - 1},
    {"/ota_server/upgrade.html", "text/html", PageKind::kResource, kUpgradePage,
     kUpgradePageLen},
    {"/ota_server/mystyle.css", "text/css", PageKind::kResource, kStyleSheet, kStyleSheetLen},
    {"/ota_server/upgrade_chunk.html", "text/html", PageKind::kDynamic, nullptr, 0},
    {"/ota_server/device.json", "application/json", PageKind::kDevice, nullptr, 0},
};

const Page* http_find_page(const HttpText& path) {
  for (const Page& page : kPages) {
    if (strlen(page.path) >= path.len && memcmp(page.path, path.text, path.len) == 0) {
      return &page;
    }
  }
  return nullptr;
}

void http_write_header(HttpOut& out, const char* content_type, bool no_cache) {
  Write(out, "HTTP/1.0 200 OK\r\nContent-Type: ");
  Write(out, content_type);
  if (no_cache) Write(out, kNoCache);
  Write(out, "\r\n\r\n");
}

namespace {

// Whether a chunk at offset 0 is the start of the file being uploaded: the
// same size, and the same first bytes as far as both go.
bool SameFile(const UpgradeState& state, uint32_t size, const HttpRequest& req) {
  if (state.expected_offset == 0 || size != state.file_size) return false;
  uint32_t at = 0;
  for (uint8_t i = 0; i < req.segment_count; ++i) {
    const HttpBodySegment& seg = req.segments[i];
    for (uint32_t k = 0; k < seg.len && at < state.head_len; ++k, ++at) {
      if (seg.data[k] != state.head[at]) return false;
    }
  }
  return true;
}

void KeepHead(UpgradeState* state, uint32_t position, const uint8_t* data, uint32_t len) {
  for (uint32_t i = 0; i < len && position + i < kUpgradeFileHead; ++i) {
    state->head[position + i] = data[i];
    state->head_len = position + i + 1;
  }
}

// The upload cannot go on: the page shows why, and the next one starts anew.
void Fail(UpgradeState* state, const UpgradeStore& store, HttpOut& out, const char* reason) {
  Print(store, "Transfer failed: %s\r\n", reason);
  Write(out, "Transfer failed: ");
  Write(out, reason);
  *state = UpgradeState{};
}

}  // namespace

bool upgrade_handle_chunk(UpgradeState* state, const UpgradeStore& store,
                          const HttpRequest& req, HttpOut& out) {
  uint32_t offset = 0;
  uint32_t size = 0;
  // A chunk that cannot be placed, or whose body was not taken, is answered
  // with the position the server wants, and nothing is written.
  if (req.body_refused || !http_query_number(req, "offset=", &offset) ||
      !http_query_number(req, "filesize=", &size)) {
    WriteNumber(out, state->expected_offset);
    return false;
  }
  // Offset 0 of another file starts a new image; of the same file (a page
  // opened again, a resent first chunk) it is answered with where it stands.
  if (offset == 0 && !SameFile(*state, size, req)) {
    *state = UpgradeState{};
    state->file_size = size;
  }
  // A chunk at another place, of another file, or one that runs past the
  // end of its file (no upload of that file writes there) is not taken.
  if (offset != state->expected_offset || size != state->file_size ||
      req.body_len > state->file_size - offset) {
    WriteNumber(out, state->expected_offset);
    return false;
  }
  ++state->chunk_count;
  uint32_t position = offset;
  for (uint8_t i = 0; i < req.segment_count; ++i) {
    const HttpBodySegment& seg = req.segments[i];
    if (seg.len == 0) continue;
    Print(store, "Writing chunk %ld of size %ld from offset %ld \r\n",
          static_cast<long>(state->chunk_count), static_cast<long>(seg.len),
          static_cast<long>(position));
    const char* reason = "the chunk was not stored";
    if (store.write(store.ctx, seg.data, position, seg.len, &reason) != 0) {
      Fail(state, store, out, reason);
      return false;
    }
    KeepHead(state, position, seg.data, seg.len);
    position += seg.len;
    state->expected_offset = position;
  }
  if (position == size) {
    const char* reason = "the image was not taken";
    if (store.finish(store.ctx, &reason) != 0) {
      Fail(state, store, out, reason);
      return false;
    }
    // Without the request in the boot record the image would never be
    // extracted: the page is told so instead of being told it is done.
    if (store.request_extraction(store.ctx) != 0) {
      Fail(state, store, out, "the boot record was not written");
      return false;
    }
    WriteNumber(out, position);
    store.select_extractor(store.ctx);
    store.print(store.ctx, "Rebooting.. \r\n");
    *state = UpgradeState{};
    return true;
  }
  WriteNumber(out, position);
  return false;
}

namespace {

// A JSON string of at most `max` bytes of text (less when a zero ends it).
void WriteJsonText(HttpOut& out, const char* text, uint32_t max) {
  static constexpr char kHex[] = "0123456789abcdef";
  Write(out, "\"");
  for (uint32_t i = 0; i < max && text[i] != '\0'; ++i) {
    const uint8_t c = static_cast<uint8_t>(text[i]);
    if (c == '"' || c == '\\') {
      const char escaped[3] = {'\\', static_cast<char>(c), '\0'};
      Write(out, escaped);
    } else if (c < 0x20) {
      const char escaped[7] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF], '\0'};
      Write(out, escaped);
    } else {
      out.write(out.ctx, &c, 1);
    }
  }
  Write(out, "\"");
}

}  // namespace

void http_write_device_json(HttpOut& out, const DeviceInfo& device) {
  Write(out, "{\"platform\": ");
  WriteJsonText(out, device.platform, kDeviceTextMax);
  Write(out, ", \"version\": ");
  if (device.has_version) {
    Write(out, "\"");
    WriteNumber(out, device.software_major);
    Write(out, ".");
    WriteNumber(out, device.software_minor);
    Write(out, "\"");
  } else {
    Write(out, "null");
  }
  Write(out, ", \"ssid\": ");
  WriteJsonText(out, device.ssid, kDeviceTextMax);
  Write(out, ", \"image_key\": ");
  if (device.image_key[0] != '\0') {
    WriteJsonText(out, device.image_key, kDeviceTextMax);
  } else {
    Write(out, "null");
  }
  Write(out, "}\n");
}

bool http_dispatch(const HttpRequest& req, HttpOut& out, UpgradeState* state,
                   const UpgradeStore& store, const DeviceInfo& device) {
  const Page* page = http_find_page(req.path);
  if (page == nullptr) {
    Write(out, kRedirectToRoot);
    return false;
  }
  switch (page->kind) {
    case PageKind::kRaw:
      out.write(out.ctx, page->data, page->len);
      return false;
    case PageKind::kResource:
      http_write_header(out, page->content_type, false);
      out.write(out.ctx, page->data, page->len);
      return false;
    case PageKind::kDynamic:
      http_write_header(out, page->content_type, true);
      return upgrade_handle_chunk(state, store, req, out);
    case PageKind::kDevice:
      http_write_header(out, page->content_type, true);
      http_write_device_json(out, device);
      return false;
  }
  return false;
}
