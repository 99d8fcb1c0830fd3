// A program run as a child process and driven over its standard input and
// output. A reader thread collects its output lines with their arrival times;
// tests take the lines they wait for, and the lines passed over stay for later
// takes. Its stderr is the test's, so sanitizer reports of the child show in
// the log. When the object goes, the child's input is closed and it is given a
// limit to exit before it is killed.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace kivo_testing {

// This process's environment changed by `changes`: an entry "NAME=value"
// gives NAME that value, an entry "NAME" (without '=') leaves NAME out.
inline std::vector<std::string> environment_with(const std::vector<std::string>& changes) {
  // Whether one of `changes` names the variable of `entry`.
  const auto changed = [&changes](std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('='));
    for (std::string_view c : changes) {
      if (c.substr(0, c.find('=')) == name) return true;
    }
    return false;
  };
  std::vector<std::string> env;
  for (const auto& c : changes) {
    if (c.find('=') != std::string::npos) env.push_back(c);
  }
  for (char** e = environ; *e; ++e) {
    if (!changed(*e)) env.emplace_back(*e);
  }
  return env;
}

class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;
  struct Line {
    std::string text;
    Clock::time_point at;
  };

  // Starts `program` with `args`, in this process's environment changed by
  // `extra_env` (see environment_with). Throws std::runtime_error when it
  // cannot be started. `exit_limit` is how long the destructor waits for the
  // child to exit before it kills it.
  ChildProcess(std::string program, const std::vector<std::string>& args,
               const std::vector<std::string>& extra_env = {},
               std::chrono::milliseconds exit_limit = std::chrono::seconds(20))
      : exit_limit_(exit_limit) {
    std::vector<std::string> argv_store{program};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<std::string> env_store = environment_with(extra_env);
    std::vector<char*> argv, envp;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const int rc = ::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
      ::close(in[1]);
      ::close(out[0]);
      throw std::runtime_error("cannot start " + program);
    }
    to_child_ = in[1];
    reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
  }

  ~ChildProcess() {
    close_stdin();
    if (!exit_status_) (void)wait_exit(exit_limit_);
    reader_.join();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Writes `line` and a newline to the child's input; false if it did not all go.
  bool write_line(std::string_view line) {
    if (to_child_ < 0) return false;
    std::string text(line);
    text += '\n';
    return ::write(to_child_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  // Ends the child's input.
  void close_stdin() {
    if (to_child_ >= 0) ::close(to_child_);
    to_child_ = -1;
  }

  // The first collected line for which `pred` holds, removed from the
  // collection; waits for it at most `limit`. None once the output has ended
  // without one.
  std::optional<Line> take(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds limit) {
    std::unique_lock lk(m_);
    const auto deadline = Clock::now() + limit;
    auto find = [&]() -> std::optional<Line> {
      for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        if (pred(it->text)) {
          Line l = std::move(*it);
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

  // The oldest collected line, waiting for one at most `limit`.
  std::optional<Line> next_line(std::chrono::milliseconds limit) {
    return take([](const std::string&) { return true; }, limit);
  }

  // Waits for the child to exit and returns its exit status (128 + the signal
  // for a child ended by one). Repeated calls give the same status.
  int wait_exit() {
    if (!exit_status_) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      exit_status_ = decode(status);
    }
    return *exit_status_;
  }
  // The same, but kills the child once `kill_after` has passed.
  int wait_exit(std::chrono::milliseconds kill_after) {
    if (exit_status_) return *exit_status_;
    const auto deadline = Clock::now() + kill_after;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    exit_status_ = decode(status);
    return *exit_status_;
  }

 private:
  static int decode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

  void read_lines(int fd) {
    std::string partial;
    char buf[4096];
    while (true) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      const auto now = Clock::now();
      partial.append(buf, static_cast<std::size_t>(n));
      std::lock_guard lk(m_);
      for (std::size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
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

  std::chrono::milliseconds exit_limit_;
  pid_t pid_ = -1;
  int to_child_ = -1;
  std::optional<int> exit_status_;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Line> lines_;
  bool eof_ = false;
};

}  // namespace kivo_testing
