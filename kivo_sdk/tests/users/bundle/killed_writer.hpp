// A writing process killed with SIGKILL in the middle of its work, for the
// tests of what such a kill leaves on disk.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

namespace kivo_sdk::bundle::testing {

// Forks a child that calls `write_once` over and over (it exits with 3 when a
// call fails) and kills it `delay` later; with `after_one_write`, the delay
// starts only once the child has finished one call, however slow the
// machine. Fails where the child did not die of the kill. Call it under
// ASSERT_NO_FATAL_FAILURE.
inline void kill_writer(const std::function<bool()>& write_once, bool after_one_write,
                        std::chrono::microseconds delay) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    for (;;) {
      if (!write_once()) ::_exit(3);
      (void)!::write(fds[1], "w", 1);
    }
  }
  ::close(fds[1]);
  if (after_one_write) {
    struct pollfd p {
      fds[0], POLLIN, 0
    };
    ASSERT_EQ(::poll(&p, 1, 60000), 1);
  }
  std::this_thread::sleep_for(delay);
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(fds[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;
}

}  // namespace kivo_sdk::bundle::testing
