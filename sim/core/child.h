// One start of the chip in a fresh child process, so that nothing of an
// earlier start (static storage included) is left: the child writes its
// outcome, a plain struct, into a pipe and exits.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace sim {

// Runs child(fd) in a new process; the child writes size bytes to fd and
// exits with status 0 (it does not return). The bytes land in *outcome.
// False when the process could not be started (*error says why) or did not
// end cleanly (*error left empty).
bool RunInChild(const std::function<void(int fd)>& child, void* outcome, size_t size,
                std::string* error);

}  // namespace sim
