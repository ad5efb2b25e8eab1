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

bool upgrade_handle_chunk(UpgradeState* state, const UpgradeStore& store,
                          const HttpRequest& req, HttpOut& out) {
  uint32_t offset = 0;
  uint32_t size = 0;
  // A chunk that cannot be placed, or whose body was not taken, is answered
  // with the position the server wants, and nothing is written.
  if (req.body_refused || !http_query_number(req, "offset=", &offset) ||
      !http_query_number(req, "filesize=", &size) || offset != state->expected_offset) {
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
    const int32_t rc = store.write(store.ctx, seg.data, position, seg.len);
    if (rc != 0) {
      // Not stored: ask for this chunk again rather than go on past a hole.
      Print(store, "Chunk at offset %ld not stored (%ld)\r\n", static_cast<long>(offset),
            static_cast<long>(rc));
      WriteNumber(out, offset);
      return false;
    }
    position += seg.len;
  }
  if (position == size) {
    store.mark_for_extraction(store.ctx);
    store.request_extraction(store.ctx);
    WriteNumber(out, position);
    store.select_extractor(store.ctx);
    store.print(store.ctx, "Rebooting.. \r\n");
    *state = UpgradeState{};
    return true;
  }
  state->expected_offset = offset + kUpgradeChunk;
  WriteNumber(out, state->expected_offset);
  return false;
}

bool http_dispatch(const HttpRequest& req, HttpOut& out, UpgradeState* state,
                   const UpgradeStore& store) {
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
  }
  return false;
}
