#include "child.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef SIM_COVERAGE
extern "C" void __gcov_dump(void);
#endif

namespace sim {

namespace {

// Monotonic nanoseconds of the child's start (the moment it is let run) and
// of each phase mark; zero when not taken.
struct WakeTimes {
  const char* path = nullptr;  // SIM_WAKE_TIMES, read before the fork
  uint64_t start_ns = 0;
  uint64_t marks[static_cast<int>(WakePhase::kCount)] = {};
};
WakeTimes g_times;

// A child that handed over its whole outcome and is ending: reaped after the
// next child is started, so that the one's exit and the other's start
// overlap.
pid_t g_ending = 0;

uint64_t NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// One line for this wake when every phase was marked in order.
void WriteWakeTimes() {
  if (!g_times.path || !g_times.start_ns) return;
  uint64_t before = g_times.start_ns;
  uint64_t span[static_cast<int>(WakePhase::kCount)];
  for (int i = 0; i < static_cast<int>(WakePhase::kCount); ++i) {
    if (g_times.marks[i] < before) return;
    span[i] = g_times.marks[i] - before;
    before = g_times.marks[i];
  }
  char line[96];
  const int n = snprintf(line, sizeof(line), "%llu %llu %llu %llu\n",
                         static_cast<unsigned long long>(span[0]),
                         static_cast<unsigned long long>(span[1]),
                         static_cast<unsigned long long>(span[2]),
                         static_cast<unsigned long long>(span[3]));
  const int fd = open(g_times.path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write of a short line in append mode: lines of parallel runs do not mix.
  if (write(fd, line, static_cast<size_t>(n)) != n) fprintf(stderr, "cannot write %s\n", g_times.path);
  close(fd);
}

}  // namespace

void MarkWakePhase(WakePhase phase) {
  if (g_times.path) g_times.marks[static_cast<int>(phase)] = NowNs();
}

void ExitChild(int status) {
  WriteWakeTimes();
#ifdef SIM_COVERAGE
  __gcov_dump();
#endif
  _exit(status);
}

void ReapEndingChild() {
  if (g_ending <= 0) return;
  int status = 0;
  while (waitpid(g_ending, &status, 0) < 0 && errno == EINTR) {
  }
  g_ending = 0;
}

bool ForkWaitingChild(const std::function<void(int fd)>& child, WaitingChild* c,
                      std::string* error, const std::function<void()>& prepare) {
  *c = WaitingChild{};
  int out[2], go[2];
  if (pipe(out) != 0) {
    *error = std::string("pipe: ") + strerror(errno);
    return false;
  }
  if (pipe(go) != 0) {
    *error = std::string("pipe: ") + strerror(errno);
    close(out[0]);
    close(out[1]);
    return false;
  }
  fflush(nullptr);
  g_times.path = getenv("SIM_WAKE_TIMES");
  if (g_times.path && !*g_times.path) g_times.path = nullptr;
  const pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("fork: ") + strerror(errno);
    for (int fd : {out[0], out[1], go[0], go[1]}) close(fd);
    return false;
  }
  if (pid == 0) {
    close(out[0]);
    close(go[1]);
    if (prepare) prepare();
    char b = 0;
    ssize_t n = 0;
    do n = read(go[0], &b, 1);
    while (n < 0 && errno == EINTR);
    close(go[0]);
    if (n != 1) _exit(0);  // not to run after all: it has done nothing to keep
    if (g_times.path) g_times.start_ns = NowNs();
    child(out[1]);
    ExitChild(3);  // the child is not to return
  }
  close(out[1]);
  close(go[0]);
  c->pid = pid;
  c->go_fd = go[1];
  c->outcome_fd = out[0];
  return true;
}

bool StartWaitingChild(WaitingChild* c) {
  if (c->go_fd < 0) return false;
  ssize_t n = 0;
  do n = write(c->go_fd, "g", 1);
  while (n < 0 && errno == EINTR);
  close(c->go_fd);
  c->go_fd = -1;
  return n == 1;
}

bool FinishWaitingChild(WaitingChild* c, void* outcome, size_t size, bool overlap_exit) {
  if (c->pid <= 0) return false;
  ReapEndingChild();
  ssize_t n = 0;
  do n = read(c->outcome_fd, outcome, size);
  while (n < 0 && errno == EINTR);
  close(c->outcome_fd);
  const pid_t pid = c->pid;
  *c = WaitingChild{};
#ifdef SIM_COVERAGE
  overlap_exit = false;  // its counts are written as it ends: not beside the next child's
#endif
  if (overlap_exit && n == static_cast<ssize_t>(size)) {
    g_ending = pid;
    return true;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return n == static_cast<ssize_t>(size) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void CancelWaitingChild(WaitingChild* c) {
  if (c->pid <= 0) return;
  for (int* fd : {&c->go_fd, &c->outcome_fd}) {
    if (*fd < 0) continue;
    close(*fd);
  }
  int status = 0;
  while (waitpid(c->pid, &status, 0) < 0 && errno == EINTR) {
  }
  *c = WaitingChild{};
}

bool RunInChild(const std::function<void(int fd)>& child, void* outcome, size_t size,
                std::string* error, bool overlap_exit) {
  error->clear();
  WaitingChild c;
  if (!ForkWaitingChild(child, &c, error)) return false;
  if (!StartWaitingChild(&c)) {
    CancelWaitingChild(&c);
    return false;
  }
  return FinishWaitingChild(&c, outcome, size, overlap_exit);
}

}  // namespace sim
