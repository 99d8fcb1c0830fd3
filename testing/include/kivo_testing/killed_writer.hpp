// A writing process killed with SIGKILL in the middle of its work, for the
// tests of what such a kill leaves on disk.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

namespace kivo_testing {

// Runs `write(i)` for i = 0, 1, ... in a child process, which reports each
// finished write by one byte on a pipe (and exits with 3 when a write
// fails). Once `reported` writes were reported, however slow the machine,
// and `delay` later, the child is killed, in the middle of a later write.
// Returns the number of writes reported (at least `reported`), or -1 when
// the child ended by itself.
inline int run_and_kill_writer(const std::function<bool(int)>& write, int reported,
                               std::chrono::microseconds delay = std::chrono::microseconds(0)) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::close(fds[0]);
    for (int i = 0;; ++i) {
      if (!write(i)) ::_exit(3);
      const char b = 'w';
      if (::write(fds[1], &b, 1) != 1) ::_exit(4);
    }
  }
  ::close(fds[1]);
  int seen = 0;
  char buf[64];
  while (seen < reported) {
    const ssize_t n = ::read(fds[0], buf, sizeof(buf));
    if (n <= 0) break;
    seen += static_cast<int>(n);
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Reports that reached the pipe before the kill.
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof(buf));
    if (n <= 0) break;
    seen += static_cast<int>(n);
  }
  ::close(fds[0]);
  if (!WIFSIGNALED(status)) return -1;
  return seen;
}

}  // namespace kivo_testing
