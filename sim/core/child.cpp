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

// Monotonic nanoseconds of the fork and of each phase mark; zero when not
// taken. The child inherits the fork's time from its parent.
struct WakeTimes {
  const char* path = nullptr;  // SIM_WAKE_TIMES, read before the fork
  uint64_t fork_ns = 0;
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
  if (!g_times.path || !g_times.fork_ns) return;
  uint64_t before = g_times.fork_ns;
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

bool RunInChild(const std::function<void(int fd)>& child, void* outcome, size_t size,
                std::string* error, bool overlap_exit) {
  error->clear();
  int fds[2];
  if (pipe(fds) != 0) {
    *error = std::string("pipe: ") + strerror(errno);
    return false;
  }
  fflush(nullptr);
  g_times.path = getenv("SIM_WAKE_TIMES");
  if (g_times.path && !*g_times.path) g_times.path = nullptr;
  if (g_times.path) g_times.fork_ns = NowNs();
  const pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("fork: ") + strerror(errno);
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (pid == 0) {
    close(fds[0]);
    child(fds[1]);
    ExitChild(3);  // the child is not to return
  }
  close(fds[1]);
  ReapEndingChild();
  ssize_t n = 0;
  do n = read(fds[0], outcome, size);
  while (n < 0 && errno == EINTR);
  close(fds[0]);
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

}  // namespace sim
