// The two ends of a test program driven over its standard input and output (a
// peer in a process of its own): the lines it writes, and its options.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

namespace kivo_peer_io {

// Writes `line` and a newline to standard output in one piece (from any
// thread), flushed at once.
inline void say(const std::string& line) {
  static std::mutex m;
  std::lock_guard lk(m);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The program's arguments, one option at a time.
class PeerArgs {
 public:
  PeerArgs(int argc, char** argv) : argc_(argc), argv_(argv) {}

  // The next argument; none after the last.
  std::optional<std::string> next() {
    if (i_ + 1 >= argc_) return std::nullopt;
    option_ = argv_[++i_];
    return option_;
  }

  // The argument after the option just read. Without one, says "error
  // OPTION needs a value" and ends the program with status 2.
  std::string value() {
    if (i_ + 1 >= argc_) {
      say("error " + option_ + " needs a value");
      std::exit(2);
    }
    return argv_[++i_];
  }

 private:
  int argc_;
  char** argv_;
  int i_ = 0;
  std::string option_;
};

}  // namespace kivo_peer_io
