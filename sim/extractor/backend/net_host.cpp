// Host backend of the TCP server sockets and threads of the platform seam.
#include "net_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "world.h"

// What the platform hands over as a packet: at most one segment of data.
struct TcpPacket {
  // Set from a successful receive until platform_tcp_packet_free; a slot with it set is not handed
  // out again.
  bool used;
  uint16_t len;
  uint8_t data[1460];
};

namespace {

using sim::ExtractorCurrent;
using sim::ExtractorWorld;

// Packets the firmware can hold at once: a fifth receive without a free fails.
constexpr int kPacketPool = 4;

// A server socket and the one client it serves at a time. The slot number is the id given to the
// firmware; -1 means no descriptor, as for both while the virtual page is in use.
struct HostSocket {
  bool used = false;
  int listen_fd = -1;
  int client_fd = -1;
};

uint16_t g_port = 0;
HostSocket g_sockets[2];
TcpPacket g_packets[kPacketPool];

struct CreatedThread {
  bool pending = false;
  ThreadEntry entry = nullptr;
  uint32_t arg = 0;
} g_thread;

// The stood-in upgrade page (SetVirtualPage).
struct VirtualPage {
  // Borrowed, so it must outlive the uploads. While it is set, the socket functions below serve
  // the page and open no real sockets.
  const std::vector<uint8_t>* file = nullptr;
  uint32_t offset = 0;     // what it sends next
  bool done = false;       // it sends nothing more
  std::string request;     // of the connection open now
  size_t request_sent = 0;
  std::string response;
  bool connected = false;
} g_page;

constexpr uint32_t kPageChunk = 1024;
constexpr uint64_t kPageTurnaroundUs = 3 * sim::kUsPerMs;

std::string PageRequest(const VirtualPage& p) {
  const uint32_t size = static_cast<uint32_t>(p.file->size());
  // A file of 2500 bytes is sent as 1024, 1024 and 452. An offset at or past the end gives 0, so
  // an empty file is still posted once with an empty body.
  const uint32_t n = p.offset < size ? std::min(kPageChunk, size - p.offset) : 0;
  std::string r = "POST /ota_server/upgrade_chunk.html?offset=" + std::to_string(p.offset) +
                  "&filesize=" + std::to_string(size) +
                  " HTTP/1.1\r\nHost: 192.168.10.1\r\nContent-Length: " + std::to_string(n) +
                  "\r\n\r\n";
  r.append(reinterpret_cast<const char*>(p.file->data()) + p.offset, n);
  return r;
}

// The page reads the answer of its request: the next position, or the end.
void PageTakeResponse(VirtualPage& p) {
  p.connected = false;
  const size_t body = p.response.find("\r\n\r\n");
  const std::string text = body == std::string::npos ? "" : p.response.substr(body + 4);
  char* end = nullptr;
  const unsigned long position = strtoul(text.c_str(), &end, 10);
  const uint32_t size = static_cast<uint32_t>(p.file->size());
  // strtoul also accepts leading spaces, signs and trailing text, so the first character and the
  // end are checked: the body must be digits alone.
  const bool number = !text.empty() && *end == '\0' && text[0] >= '0' && text[0] <= '9';
  // With 2500 bytes and the offset at 1024, "2048" continues there and "2500" completes. The same
  // offset again ends the upload, as it would otherwise repeat the chunk endlessly. A lower
  // position is followed back.
  if (!number || position >= size || position == p.offset)
    p.done = true;  // completed, or failed: the page stops
  else
    p.offset = static_cast<uint32_t>(position);
  p.response.clear();
}

HostSocket* Of(const TcpSocket* s) {
  if (s == nullptr || s->id < 0 || s->id >= static_cast<int32_t>(std::size(g_sockets)) ||
      !g_sockets[s->id].used) {
    return nullptr;
  }
  return &g_sockets[s->id];
}

uint64_t WallUs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Waits for fd to become readable, at most timeout_ms (kWaitForever: no
// limit); the virtual clock moves on by the time spent waiting.
ExtractorResult WaitReadable(int fd, uint32_t timeout_ms) {
  ExtractorWorld& w = ExtractorCurrent();
  const sim::PlatformWait wait(w);
  const uint64_t start = WallUs();
  pollfd p{fd, POLLIN, 0};
  int rc;
  do {
    rc = poll(&p, 1, timeout_ms == kWaitForever ? -1 : static_cast<int>(timeout_ms));
  } while (rc < 0 && errno == EINTR);
  // In steps, so that the system monitor's watchdog service falls in
  // between however long the wait was.
  for (uint64_t left = WallUs() - start; left > 0;) {
    const uint64_t step = left < sim::kUsPerS ? left : sim::kUsPerS;
    w.Advance(step);
    left -= step;
  }
  // Tested only now so that a timed-out wait has moved the clock as well. A closed connection also
  // polls as readable; the recv that follows reports it.
  if (rc == 0) return RESULT_TIMEOUT;
  return rc > 0 ? RESULT_OK : RESULT_ERROR;
}

void CloseClient(HostSocket* s) {
  // Comes before the descriptor test because a page connection has none. Taking the response
  // clears connected, so closing twice does not read it twice.
  if (g_page.file && g_page.connected) PageTakeResponse(g_page);
  if (s->client_fd < 0) return;
  // Take what the client still sends, so that closing does not reset the
  // connection before the answer is read.
  uint8_t sink[512];
  shutdown(s->client_fd, SHUT_WR);
  // Bounded so a client that keeps sending cannot hold the device: at most 64 reads of 512 bytes,
  // with up to 50 ms of waiting before each.
  for (int i = 0; i < 64 && WaitReadable(s->client_fd, 50) == RESULT_OK; ++i) {
    if (recv(s->client_fd, sink, sizeof sink, 0) <= 0) break;
  }
  close(s->client_fd);
  s->client_fd = -1;
}

}  // namespace

namespace sim {

void SetHttpPort(uint16_t port) { g_port = port; }

void SetVirtualPage(const std::vector<uint8_t>* file) {
  // Each upload starts from position 0 with no connection; a null file goes back to real sockets.
  g_page = VirtualPage{};
  g_page.file = file;
}

void RunCreatedThread() {
  if (!g_thread.pending) return;
  // Cleared before the entry runs, so the thread may itself create the next one. The entry runs on
  // the caller's stack, and control comes back here only when it returns.
  g_thread.pending = false;
  g_thread.entry(g_thread.arg);
  // A thread that returns has ended; the main thread sleeps on.
}

}  // namespace sim

ExtractorResult platform_tcp_server_create(TcpSocket* socket, NetInterface interface) {
  ExtractorWorld& w = ExtractorCurrent();
  if (socket == nullptr || interface != kInterfaceSoftAp || !w.softap_up) return RESULT_ERROR;
  for (size_t i = 0; i < std::size(g_sockets); ++i) {
    if (g_sockets[i].used) continue;
    if (g_page.file) {
      g_sockets[i] = HostSocket{true, -1, -1};
      socket->id = static_cast<int32_t>(i);
      return RESULT_OK;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return RESULT_ERROR;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    g_sockets[i] = HostSocket{true, fd, -1};
    socket->id = static_cast<int32_t>(i);
    return RESULT_OK;
  }
  return RESULT_ERROR;
}

ExtractorResult platform_tcp_listen(TcpSocket* socket, uint16_t port) {
  HostSocket* s = Of(socket);
  if (s == nullptr) return RESULT_ERROR;
  if (g_page.file) {
    ExtractorWorld& w = ExtractorCurrent();
    w.trace.Note(w.now_us, "upgrade server listens for port " + std::to_string(port) +
                               "; a page uploads " + std::to_string(g_page.file->size()) + " bytes");
    return RESULT_OK;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The firmware's own port is only reported; the socket is bound to g_port on the loopback
  // interface.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(g_port);
  if (bind(s->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(s->listen_fd, 8) != 0) {
    fprintf(stderr, "upgrade server: cannot listen on 127.0.0.1:%u: %s\n", g_port,
            strerror(errno));
    return RESULT_ERROR;
  }
  socklen_t len = sizeof addr;
  getsockname(s->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ExtractorWorld& w = ExtractorCurrent();
  fprintf(stderr, "soft AP \"%s\" at 192.168.10.1, upgrade server port %u: http://127.0.0.1:%u/\n",
          w.softap_ssid.c_str(), port, ntohs(addr.sin_port));
  fflush(stderr);
  w.trace.Note(w.now_us, "upgrade server listens on 127.0.0.1:" +
                             std::to_string(ntohs(addr.sin_port)) + " for port " +
                             std::to_string(port));
  // A person or a browser is on the other side from now on: the clock
  // follows the wall clock from here (Advance(0) sets its anchor now).
  w.realtime = true;
  w.Advance(0);
  return RESULT_OK;
}

ExtractorResult platform_tcp_accept(TcpSocket* socket, uint32_t timeout_ms) {
  HostSocket* s = Of(socket);
  if (s == nullptr) return RESULT_ERROR;
  // Ends the previous client first. For the page this is what reads the last answer, so done and
  // offset are current when the next request is built below.
  CloseClient(s);
  if (g_page.file) {
    ExtractorWorld& w = ExtractorCurrent();
    const sim::PlatformWait wait(w);
    if (g_page.done) {
      w.trace.Note(w.now_us, "nobody comes to the upgrade page any more");
      w.EndWake(sim::WakeEnd::kHalted);
    }
    w.Advance(kPageTurnaroundUs);
    g_page.request = PageRequest(g_page);
    g_page.request_sent = 0;
    g_page.connected = true;
    return RESULT_OK;
  }
  const ExtractorResult ready = WaitReadable(s->listen_fd, timeout_ms);
  if (ready != RESULT_OK) return ready;
  s->client_fd = accept4(s->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  return s->client_fd >= 0 ? RESULT_OK : RESULT_ERROR;
}

ExtractorResult platform_tcp_receive(TcpSocket* socket, TcpPacket** packet, uint32_t timeout_ms) {
  HostSocket* s = Of(socket);
  const bool page = g_page.file && g_page.connected;
  if (s == nullptr || packet == nullptr || (s->client_fd < 0 && !page)) return RESULT_ERROR;
  TcpPacket* p = nullptr;
  // A slot is found before anything is read, so with the pool full the call fails without losing
  // data.
  for (TcpPacket& candidate : g_packets) {
    if (!candidate.used) {
      p = &candidate;
      break;
    }
  }
  if (p == nullptr) return RESULT_ERROR;
  if (page) {
    VirtualPage& v = g_page;
    // Header and chunk together stay below 1460 bytes, so a request fits one packet and the next
    // receive fails until another connection is accepted.
    const size_t n = std::min(sizeof p->data, v.request.size() - v.request_sent);
    if (n == 0) return RESULT_ERROR;  // all sent; the page waits for the answer
    ExtractorWorld& w = ExtractorCurrent();
    const sim::PlatformWait wait(w);
    w.Advance(1);
    memcpy(p->data, v.request.data() + v.request_sent, n);
    v.request_sent += n;
    p->used = true;
    p->len = static_cast<uint16_t>(n);
    *packet = p;
    return RESULT_OK;
  }
  const ExtractorResult ready = WaitReadable(s->client_fd, timeout_ms);
  if (ready != RESULT_OK) return ready;
  const ssize_t n = recv(s->client_fd, p->data, sizeof p->data, 0);
  if (n <= 0) return RESULT_ERROR;  // closed by the client, or broken
  p->used = true;
  p->len = static_cast<uint16_t>(n);
  *packet = p;
  return RESULT_OK;
}

ExtractorResult platform_tcp_packet_data(TcpPacket* packet, uint16_t offset, uint8_t** data,
                                         uint16_t* len, uint16_t* total) {
  // An offset equal to the length is allowed and leaves 0 bytes. The data is one piece, so *len
  // and *total agree: 100 bytes from offset 40 give 60 for both.
  if (packet == nullptr || !packet->used || offset > packet->len || data == nullptr ||
      len == nullptr || total == nullptr) {
    return RESULT_ERROR;
  }
  *data = packet->data + offset;
  *len = static_cast<uint16_t>(packet->len - offset);
  *total = *len;
  return RESULT_OK;
}

void platform_tcp_packet_free(TcpPacket* packet) {
  if (packet != nullptr) packet->used = false;
}

ExtractorResult platform_tcp_stream_init(TcpStream* stream, TcpSocket* socket) {
  if (stream == nullptr || Of(socket) == nullptr) return RESULT_ERROR;
  // Only the pointer is kept, so the TcpSocket must outlive the stream; each write looks the slot
  // up again and fails once it is deleted.
  stream->socket = socket;
  return RESULT_OK;
}

ExtractorResult platform_tcp_stream_write(TcpStream* stream, const void* data, uint32_t len) {
  HostSocket* s = stream == nullptr ? nullptr : Of(stream->socket);
  if (s != nullptr && g_page.file && g_page.connected && (data != nullptr || len == 0)) {
    // Collected, not sent: the page evaluates the whole answer when the connection is closed.
    g_page.response.append(static_cast<const char*>(data), len);
    return RESULT_OK;
  }
  if (s == nullptr || s->client_fd < 0 || (data == nullptr && len > 0)) return RESULT_ERROR;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (len > 0) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a client
    // that has gone into an error return instead of a SIGPIPE that would end the simulator.
    const ssize_t n = send(s->client_fd, p, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return RESULT_ERROR;
    p += n;
    len -= static_cast<uint32_t>(n);
  }
  return RESULT_OK;
}

ExtractorResult platform_tcp_stream_write_resource(TcpStream* stream,
                                                   const StoredResource* resource) {
  if (resource == nullptr) return RESULT_ERROR;
  return platform_tcp_stream_write(stream, resource->data, resource->size);
}

ExtractorResult platform_tcp_stream_flush(TcpStream* stream) {
  // Writes are passed on at once, so there is nothing to flush and only the handles are checked.
  return stream != nullptr && Of(stream->socket) != nullptr ? RESULT_OK : RESULT_ERROR;
}

ExtractorResult platform_tcp_stream_deinit(TcpStream* stream) {
  return platform_tcp_stream_flush(stream);
}

ExtractorResult platform_tcp_disconnect(TcpSocket* socket) {
  HostSocket* s = Of(socket);
  if (s == nullptr) return RESULT_ERROR;
  // The listening descriptor and the slot stay, so platform_tcp_accept can follow.
  CloseClient(s);
  return RESULT_OK;
}

ExtractorResult platform_tcp_delete(TcpSocket* socket) {
  HostSocket* s = Of(socket);
  if (s == nullptr) return RESULT_ERROR;
  // Closes the client while the slot is still valid; resetting the slot afterwards makes it
  // available to platform_tcp_server_create.
  CloseClient(s);
  if (s->listen_fd >= 0) close(s->listen_fd);
  *s = HostSocket{};
  return RESULT_OK;
}

ExtractorResult platform_thread_create(Thread* thread, uint8_t priority, const char* name,
                                       ThreadEntry entry, uint32_t stack_size, uint32_t arg) {
  ExtractorWorld& w = ExtractorCurrent();
  // One created thread can wait at a time. It is only recorded here and starts when
  // RunCreatedThread is called; priority and stack size go to the trace and have no other effect.
  if (thread == nullptr || entry == nullptr || name == nullptr || g_thread.pending) {
    return RESULT_ERROR;
  }
  g_thread = CreatedThread{true, entry, arg};
  thread->id = 1;
  w.trace.Note(w.now_us, std::string("thread \"") + name + "\" created, priority " +
                             std::to_string(priority) + ", stack " + std::to_string(stack_size));
  return RESULT_OK;
}
