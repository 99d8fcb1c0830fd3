// PeerProcess: a zn-peer child process driven over its stdin and stdout (see
// kivo_testing::ChildProcess), with the free ports and scouting addresses its
// tests give it. zn-peer ends its session and exits on end of input, which
// the destructor gives it.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "kivo_testing/child_process.hpp"
#include "kivo_testing/ports.hpp"

namespace kivo::zenoh::testing {

using Clock = std::chrono::steady_clock;

using kivo_testing::free_port;

inline std::string loopback_endpoint(int port) { return "tcp/127.0.0.1:" + std::to_string(port); }

// A scouting group address with a port of its own, so that concurrent test runs do not meet.
inline std::string private_scouting_address() {
  static std::mt19937 gen{std::random_device{}()};
  return "224.0.0.224:" + std::to_string(std::uniform_int_distribution<int>(20000, 59999)(gen));
}

// The programs that run zn-peer name it in KIVO_ZN_PEER.
#ifdef KIVO_ZN_PEER
class PeerProcess {
 public:
  using Line = kivo_testing::ChildProcess::Line;

  // `env`: "NAME=value" entries the child starts with, ahead of this process's environment.
  explicit PeerProcess(const std::vector<std::string>& args, const std::vector<std::string>& env = {})
      : child_(KIVO_ZN_PEER, args, env, std::chrono::seconds(5)) {
    auto first = take([](const std::string& l) { return l.rfind("ready ", 0) == 0 || l.rfind("error ", 0) == 0; },
                      std::chrono::seconds(20));
    first_ = first ? first->text : "no answer";
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // "ready <zid>" or "error <text>" (or "no answer").
  const std::string& first_line() const { return first_; }
  bool ready() const { return first_.rfind("ready ", 0) == 0; }
  pid_t pid() const { return child_.pid(); }

  void send(const std::string& line) {
    if (!child_.write_line(line)) throw std::runtime_error("zn-peer does not take input");
  }

  // The first collected line for which `pred` holds, removed from the collection;
  // waits for it at most `limit`.
  std::optional<Line> take(const std::function<bool(const std::string&)>& pred,
                           std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return child_.take(pred, limit);
  }
  std::optional<Line> take_line(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return take([&](const std::string& l) { return l == text; }, limit);
  }
  std::optional<Line> take_prefix(const std::string& prefix,
                                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return take([&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, limit);
  }

  // Sends a command and returns its reply line ("ok", "done", "counted ...", "error ...").
  std::string command(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    send(line);
    auto reply = take(
        [](const std::string& l) {
          return l == "ok" || l == "done" || l.rfind("error ", 0) == 0 || l.rfind("counted ", 0) == 0;
        },
        limit);
    return reply ? reply->text : "no reply to '" + line + "'";
  }

  // The lines of a get, in order, up to its "done".
  std::vector<std::string> get_lines(const std::string& command_line) {
    std::vector<std::string> out;
    if (command(command_line) != "done") return {"no done"};
    while (auto l =
               take([](const std::string& t) { return t.rfind("reply ", 0) == 0; }, std::chrono::milliseconds(0))) {
      out.push_back(l->text);
    }
    return out;
  }

  void signal(int sig) { ::kill(pid(), sig); }

  // Sends "quit" and returns the exit status (0 for a clean end, the sanitizers' findings included).
  int quit() {
    send("quit");
    child_.close_stdin();
    return wait_exit();
  }
  int wait_exit() { return child_.wait_exit(); }
  // After SIGKILL: reaps the child.
  void reap() { (void)wait_exit(); }

 private:
  kivo_testing::ChildProcess child_;
  std::string first_;
};
#endif

}  // namespace kivo::zenoh::testing
