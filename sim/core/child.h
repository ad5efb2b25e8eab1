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
// With overlap_exit, a child that wrote its whole outcome counts as ended
// cleanly at once and is reaped only after the next child is started (or by
// ReapEndingChild), so that its exit costs the run no time; its outcome must
// then be the last thing it does, written only when all went well.
bool RunInChild(const std::function<void(int fd)>& child, void* outcome, size_t size,
                std::string* error, bool overlap_exit = false);
// Waits for the child left ending by RunInChild, if any.
void ReapEndingChild();

// A child forked ahead of its turn, so that the fork's cost overlaps the
// run of the child before it: it waits, doing nothing, until it is let run.
struct WaitingChild {
  int pid = -1;
  int go_fd = -1;       // its start signal
  int outcome_fd = -1;  // where its outcome comes
};
// Forks child(fd) to wait; false with *error when no process could be had.
// prepare, if given, runs in the new process before it waits: set-up that
// does not depend on the child before it (building its objects, touching
// their memory) is then off the run's path. It must leave nothing a child
// that never runs would have to undo.
bool ForkWaitingChild(const std::function<void(int fd)>& child, WaitingChild* c,
                      std::string* error, const std::function<void()>& prepare = nullptr);
// Lets it run; false when it cannot be told to.
bool StartWaitingChild(WaitingChild* c);
// Takes its outcome; true and reaping as RunInChild does.
bool FinishWaitingChild(WaitingChild* c, void* outcome, size_t size, bool overlap_exit);
// Ends a child that is not to run after all, without it running (nothing
// for none).
void CancelWaitingChild(WaitingChild* c);

// Ends a child process with status. _exit skips what exit would run, so in a
// build with COVERAGE=ON the child's coverage counts are written out first
// (they are lost otherwise); the wake's phase times are written as well when
// asked for (below).
[[noreturn]] void ExitChild(int status);

// Time per wake, for the benchmarks: with SIM_WAKE_TIMES=FILE in the
// environment, every child that marked its phases appends one line to FILE,
//   start_ns load_ns firmware_ns save_ns
// (from the moment the child is let run up to the state load, the state
// load, the firmware up to the state save, the state save), read from the
// monotonic clock. The fork itself comes before the start.
enum class WakePhase { kLoadBegin, kLoadEnd, kSaveBegin, kSaveEnd, kCount };
void MarkWakePhase(WakePhase phase);

}  // namespace sim
