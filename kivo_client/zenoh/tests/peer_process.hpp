// PeerProcess: a zn-peer child process driven over its stdin and stdout. Its
// output lines are collected by a reader thread with their arrival times; tests
// take the lines they wait for, and the lines passed over stay for later takes.
// Its stderr is the test's, so sanitizer reports of the child show in the log.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kivo::zenoh::testing {

using Clock = std::chrono::steady_clock;

// A TCP port on 127.0.0.1 that was free a moment ago.
inline int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("cannot find a free port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

inline std::string loopback_endpoint(int port) { return "tcp/127.0.0.1:" + std::to_string(port); }

// A scouting group address with a port of its own, so that concurrent test runs do not meet.
inline std::string private_scouting_address() {
  static std::mt19937 gen{std::random_device{}()};
  return "224.0.0.224:" + std::to_string(std::uniform_int_distribution<int>(20000, 59999)(gen));
}

class PeerProcess {
 public:
  struct Line {
    std::string text;
    Clock::time_point at;
  };

  explicit PeerProcess(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> all{KIVO_ZN_PEER};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, KIVO_ZN_PEER, &fa, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start zn-peer");
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
    auto first = take([](const std::string& l) { return l.rfind("ready ", 0) == 0 || l.rfind("error ", 0) == 0; },
                      std::chrono::seconds(20));
    first_ = first ? first->text : "no answer";
  }

  ~PeerProcess() {
    if (to_child_ >= 0) ::close(to_child_);  // zn-peer ends its session and exits on end of input
    if (!exited_) {
      auto deadline = Clock::now() + std::chrono::seconds(5);
      int status = 0;
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    reader_.join();
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // "ready <zid>" or "error <text>" (or "no answer").
  const std::string& first_line() const { return first_; }
  bool ready() const { return first_.rfind("ready ", 0) == 0; }
  pid_t pid() const { return pid_; }

  void send(const std::string& line) {
    std::string l = line + "\n";
    if (::write(to_child_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) {
      throw std::runtime_error("zn-peer does not take input");
    }
  }

  // The first collected line for which `pred` holds, removed from the collection;
  // waits for it at most `limit`.
  std::optional<Line> take(const std::function<bool(const std::string&)>& pred,
                           std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(m_);
    const auto deadline = Clock::now() + limit;
    auto find = [&]() -> std::optional<Line> {
      for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        if (pred(it->text)) {
          Line l = *it;
          lines_.erase(it);
          return l;
        }
      }
      return std::nullopt;
    };
    while (true) {
      if (auto l = find()) return l;
      if (eof_) return std::nullopt;
      if (cv_.wait_until(lk, deadline) == std::cv_status::timeout) return find();
    }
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
    while (auto l = take([](const std::string& t) { return t.rfind("reply ", 0) == 0; }, std::chrono::milliseconds(0))) {
      out.push_back(l->text);
    }
    return out;
  }

  void signal(int sig) { ::kill(pid_, sig); }

  // Sends "quit" and returns the exit status (0 for a clean end, the sanitizers' findings included).
  int quit() {
    send("quit");
    ::close(to_child_);
    to_child_ = -1;
    return wait_exit();
  }
  int wait_exit() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // After SIGKILL: reaps the child.
  void reap() { (void)wait_exit(); }

 private:
  void read_lines(int fd) {
    std::string partial;
    char buf[4096];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      const auto now = Clock::now();
      partial.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      std::lock_guard lk(m_);
      while ((nl = partial.find('\n')) != std::string::npos) {
        lines_.push_back(Line{partial.substr(0, nl), now});
        partial.erase(0, nl + 1);
      }
      cv_.notify_all();
    }
    ::close(fd);
    std::lock_guard lk(m_);
    eof_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int to_child_ = -1;
  bool exited_ = false;
  std::string first_;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Line> lines_;
  bool eof_ = false;
};

}  // namespace kivo::zenoh::testing
