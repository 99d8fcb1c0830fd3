// A live process that holds something for a test: a child that runs `hold`
// (which makes and holds, say, a locked work directory), reports that it is
// ready, and keeps what it holds until the test lets it go.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace kivo_sdk::testing {

class HoldingChild {
 public:
  // `hold` runs in the child; what it returns false for ends the child at
  // once (ready() is then false).
  explicit HoldingChild(const std::function<bool()>& hold) {
    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      if (!hold()) ::_exit(3);
      const char ok = 'r';
      if (::write(from_child[1], &ok, 1) != 1) ::_exit(4);
      char c;
      while (::read(to_child[0], &c, 1) > 0) {
      }  // until the test closes its end
      ::_exit(0);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    release_ = to_child[1];
    char c = 0;
    ready_ = pid_ > 0 && ::read(from_child[0], &c, 1) == 1;
    ::close(from_child[0]);
  }
  HoldingChild(const HoldingChild&) = delete;
  HoldingChild& operator=(const HoldingChild&) = delete;
  ~HoldingChild() {
    if (release_ >= 0) ::close(release_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool ready_ = false;
};

}  // namespace kivo_sdk::testing
