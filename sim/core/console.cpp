#include "console.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sim {

namespace {

void WriteAll(int fd, const uint8_t* data, size_t len) {
  while (len > 0) {
    const ssize_t n = write(fd, data, len);
    if (n > 0) {
      data += n;
      len -= static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 100) <= 0) return;  // nobody reads: drop the rest
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

uint64_t LineByteUs(const CoreWorld& w) {
  const uint32_t baud = w.console.baud ? w.console.baud : ConsoleReceiver::kDefaultBaud;
  return (uint64_t{ConsoleReceiver::kBitsPerByte} * kUsPerS + baud / 2) / baud;
}

// A byte the far end starts sending at t_us, behind whatever is on the line.
void PutOnLine(CoreWorld& w, uint64_t t_us, uint8_t byte) {
  ConsoleReceiver& r = w.console_receiver;
  const uint64_t start = r.line_free_us > t_us ? r.line_free_us : t_us;
  r.line_free_us = start + LineByteUs(w);
  r.line.push_back({r.line_free_us, byte});
}

}  // namespace

void ConsoleSend(CoreWorld& w, const uint8_t* data, size_t len) {
  // The log keeps the latest output only: a firmware that prints for ever
  // must not take the host's memory with it.
  if (w.console_log.size() + len > kConsoleLogKeep) {
    const size_t keep = len >= kConsoleLogKeep / 2 ? 0 : kConsoleLogKeep / 2;
    w.console_log.erase(0, w.console_log.size() > keep ? w.console_log.size() - keep : 0);
  }
  w.console_log.append(reinterpret_cast<const char*>(data), len);
  w.trace.Uart(w.now_us, "uart0", "tx", data, len);
  if (w.console_out_fd >= 0) WriteAll(w.console_out_fd, data, len);
  if (w.on_console_tx) w.on_console_tx(data, len);
}

void ConsolePump(CoreWorld& w, uint64_t t_us) {
  ConsoleReceiver& r = w.console_receiver;
  while (!w.console_rx.empty() && w.console_rx.front().t_us <= t_us) {
    PutOnLine(w, w.console_rx.front().t_us, w.console_rx.front().byte);
    w.console_rx.erase(w.console_rx.begin());
  }
  if (w.console_in_fd >= 0) {
    uint8_t chunk[256];
    ssize_t n;
    while ((n = read(w.console_in_fd, chunk, sizeof(chunk))) > 0) {
      for (ssize_t i = 0; i < n; ++i) PutOnLine(w, t_us, chunk[i]);
    }
  }
  while (!r.line.empty() && r.line.front().t_us <= w.now_us) {
    const TimedByte b = r.line.front();
    r.line.pop_front();
    if (r.buffer.size() < ConsoleReceiver::kBufferSize) {
      r.buffer.push_back(b.byte);
      r.losing = false;
      continue;
    }
    ++r.lost;
    if (!r.losing) {
      w.trace.Note(b.t_us, "uart0 receive buffer full (" +
                               std::to_string(ConsoleReceiver::kBufferSize) +
                               " bytes): bytes lost until the firmware reads");
    }
    r.losing = true;
  }
}

size_t ConsoleTakeArrived(CoreWorld& w, uint8_t* out, size_t max) {
  ConsolePump(w, w.now_us);
  ConsoleReceiver& r = w.console_receiver;
  size_t n = 0;
  while (n < max && !r.buffer.empty()) {
    out[n++] = r.buffer.front();
    r.buffer.pop_front();
  }
  if (n) w.trace.Uart(w.now_us, "uart0", "rx", out, n);
  return n;
}

size_t ConsoleReceive(CoreWorld& w, uint8_t* out, size_t count, uint64_t deadline_us) {
  size_t n = 0;
  while (true) {
    n += ConsoleTakeArrived(w, out + n, count - n);
    if (n == count || w.now_us >= deadline_us) return n;
    // Next moment something can arrive: a byte on the line, a scripted
    // byte sent, an event that may send some, or (with a live input) the
    // next millisecond.
    uint64_t next = deadline_us;
    if (w.NextEventUs() < next) next = w.NextEventUs();
    const ConsoleReceiver& r = w.console_receiver;
    if (!r.line.empty() && r.line.front().t_us < next) next = r.line.front().t_us;
    if (!w.console_rx.empty() && w.console_rx.front().t_us < next) next = w.console_rx.front().t_us;
    if (w.console_in_fd >= 0 && w.realtime && w.now_us + kUsPerMs < next) next = w.now_us + kUsPerMs;
    w.AdvanceTo(next);
  }
}

int OpenConsolePty(std::string* name) {
  const int fd = posix_openpt(O_RDWR | O_NOCTTY);
  if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0) return -1;
  const char* n = ptsname(fd);
  if (!n) return -1;
  *name = n;
  // Raw bytes both ways, as on a serial line.
  termios t;
  if (tcgetattr(fd, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

namespace {

// Opening and closing our own end once makes the terminal report a hang-up
// until somebody else holds it open.
bool WaitForPeer(int fd, const std::string& name) {
  const int peer = open(name.c_str(), O_RDWR | O_NOCTTY);
  if (peer < 0) return false;
  close(peer);
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) < 0 && errno != EINTR) return false;
    if (!(p.revents & POLLHUP)) return true;
    usleep(20000);
  }
}

}  // namespace

int OpenConsolePtyFor(const char* program) {
  std::string name;
  const int fd = OpenConsolePty(&name);
  if (fd < 0) {
    fprintf(stderr, "%s: cannot open a pseudo-terminal: %s\n", program, strerror(errno));
    return -1;
  }
  fprintf(stderr, "%s: console on %s (the device starts once a tool has opened it)\n", program, name.c_str());
  if (!WaitForPeer(fd, name)) {
    fprintf(stderr, "%s: cannot watch %s: %s\n", program, name.c_str(), strerror(errno));
    close(fd);
    return -1;
  }
  usleep(1500000);  // the tool sets its line up (and may flush its input)
  return fd;
}

}  // namespace sim
