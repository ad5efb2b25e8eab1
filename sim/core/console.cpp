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

// Takes one byte that has arrived by the current time, scripted or from the
// console input descriptor.
bool TakeArrivedByte(CoreWorld& w, uint8_t* out) {
  if (!w.console_rx.empty() && w.console_rx.front().t_us <= w.now_us) {
    *out = w.console_rx.front().byte;
    w.console_rx.erase(w.console_rx.begin());
    return true;
  }
  if (w.console_in_fd >= 0) {
    pollfd p{w.console_in_fd, POLLIN, 0};
    if (poll(&p, 1, 0) == 1 && (p.revents & POLLIN) && read(w.console_in_fd, out, 1) == 1) return true;
  }
  return false;
}

}  // namespace

void ConsoleSend(CoreWorld& w, const uint8_t* data, size_t len) {
  w.console_log.append(reinterpret_cast<const char*>(data), len);
  w.trace.Uart(w.now_us, "uart0", "tx", data, len);
  if (w.console_out_fd >= 0) WriteAll(w.console_out_fd, data, len);
}

size_t ConsoleTakeArrived(CoreWorld& w, uint8_t* out, size_t max) {
  size_t n = 0;
  while (n < max && TakeArrivedByte(w, out + n)) ++n;
  if (n) w.trace.Uart(w.now_us, "uart0", "rx", out, n);
  return n;
}

size_t ConsoleReceive(CoreWorld& w, uint8_t* out, size_t count, uint64_t deadline_us) {
  size_t n = 0;
  while (true) {
    n += ConsoleTakeArrived(w, out + n, count - n);
    if (n == count || w.now_us >= deadline_us) return n;
    // Next moment something can arrive: a scripted byte, or (with a live
    // input) the next millisecond.
    uint64_t next = deadline_us;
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

int OpenConsolePtyFor(const char* program) {
  std::string name;
  const int fd = OpenConsolePty(&name);
  if (fd < 0) {
    fprintf(stderr, "%s: cannot open a pseudo-terminal: %s\n", program, strerror(errno));
    return -1;
  }
  fprintf(stderr, "%s: console on %s\n", program, name.c_str());
  return fd;
}

}  // namespace sim
