#include "child.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sim {

bool RunInChild(const std::function<void(int fd)>& child, void* outcome, size_t size,
                std::string* error) {
  error->clear();
  int fds[2];
  if (pipe(fds) != 0) {
    *error = std::string("pipe: ") + strerror(errno);
    return false;
  }
  fflush(nullptr);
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
    _exit(3);  // the child is not to return
  }
  close(fds[1]);
  const ssize_t n = read(fds[0], outcome, size);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return n == static_cast<ssize_t>(size) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace sim
