// kivo-zdevsim (the Zenoh device emulator) in a process of its own, listening
// on a free TCP port of 127.0.0.1 with scouting off, and a client session
// linked to it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kivo_rt/log.hpp"
#include "kivo_zenoh/zenoh.hpp"
#include "zenoh_test_support.hpp"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the child
// inherits the test's environment.
extern char** environ;

namespace kivo_client::testing {

#ifdef KIVO_ZDEVSIM
// Commands go down the child's stdin, and a reader thread queues the lines of its stdout. Replies
// carry no id and are matched to commands by order alone, so commands must be issued one at a
// time.
class ZDevsim {
 public:
  // Listens on `endpoint`, or on a free port of 127.0.0.1; `extra_args` go to
  // its command line as they are ("--scout").
  explicit ZDevsim(std::string sn, std::string endpoint = closed_endpoint(), std::vector<std::string> extra_args = {})
      : sn_(std::move(sn)), endpoint_(std::move(endpoint)) {
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of the child. If the child inherited the
    // write end of its own stdin, closing to_child_ in the destructor would not give it end of
    // input.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The duplicates made by dup2 do not carry close-on-exec, so descriptors 0 and 1 survive the
    // exec while the originals close.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> all{KIVO_ZDEVSIM, "--sn", sn_, "--listen", endpoint_};
    all.insert(all.end(), extra_args.begin(), extra_args.end());
    // These pointers refer into the strings of `all`, which must be complete before this point and
    // outlive the spawn.
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, KIVO_ZDEVSIM, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) throw std::runtime_error("cannot start kivo-zdevsim");
    to_child_ = in[1];
    // The thread takes over out[0] and closes it when reading ends.
    reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
    // Takes the greeting off the queue; left there, it would be returned as the reply to the first
    // command.
    if (line() != "ready") throw std::runtime_error("kivo-zdevsim did not start");
  }
  // Closing stdin asks the child to end. It gets 20 seconds, polled every 10 ms, before SIGKILL,
  // and is reaped either way.
  ~ZDevsim() {
    if (to_child_ >= 0) ::close(to_child_);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Comes after the child is gone, because the reader leaves its loop only when stdout reaches
    // end of file or fails.
    reader_.join();
  }
  ZDevsim(const ZDevsim&) = delete;
  ZDevsim& operator=(const ZDevsim&) = delete;

  const std::string& sn() const { return sn_; }
  const std::string& endpoint() const { return endpoint_; }

  // Sends one command and returns its reply line.
  std::string command(const std::string& cmd) {
    const std::string text = cmd + "\n";
    if (::write(to_child_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "write failed";
    return line();
  }
  // A reply "count 12" yields 12, the text from index 6 on. A reply without that prefix, such as
  // "no answer", yields the largest size_t, so it cannot pass for a count of zero.
  std::size_t count(const std::string& path) {
    const auto reply = command("count " + path);
    return reply.rfind("count ", 0) == 0 ? std::stoul(reply.substr(6)) : ~std::size_t{0};
  }

 private:
  // Lines queued before end of file are still handed out; "no answer" means 30 seconds passed or
  // the output ended with the queue empty.
  std::string line() {
    std::unique_lock lk(m_);
    cv_.wait_for(lk, std::chrono::seconds(30), [&] { return !lines_.empty() || eof_; });
    if (lines_.empty()) return "no answer";
    auto l = lines_.front();
    lines_.pop_front();
    return l;
  }
  // Reads need not end at line breaks: after "rea" and then "dy\nco", "ready" is queued and "co"
  // waits for more. Text without a final newline is dropped at end of file.
  void read_lines(int fd) {
    std::string partial;
    char buf[1024];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
      partial.append(buf, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
        std::lock_guard lk(m_);
        lines_.push_back(partial.substr(0, nl));
        partial.erase(0, nl + 1);
        cv_.notify_all();
      }
    }
    ::close(fd);
    // Set under the mutex so that a waiter between its check and its sleep cannot miss the wakeup.
    std::lock_guard lk(m_);
    eof_ = true;
    cv_.notify_all();
  }

  std::string sn_, endpoint_;
  pid_t pid_ = -1;
  int to_child_ = -1;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool eof_ = false;
};
#endif

// A client session of this process linked to `endpoint` only.
inline std::shared_ptr<kivo::zenoh::Session> client_session(const std::string& endpoint) {
  kivo::zenoh::Config c;
  // Values are JSON5 text, which is why strings bring their own quotes and the single endpoint is
  // wrapped in an array.
  for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"mode", "\"client\""},
           {"connect/endpoints", "[\"" + endpoint + "\"]"},
           {"scouting/multicast/enabled", "false"}}) {
    if (!c.insert_json5(k, v).ok()) throw std::runtime_error("config " + k);
  }
  auto s = kivo::zenoh::Session::open(std::move(c));
  if (!s.ok()) throw std::runtime_error("cannot open a session: " + s.error().message);
  return std::make_shared<kivo::zenoh::Session>(std::move(s).value());
}

// Collects the log lines of one target while it lives.
class LogCapture : public kivo::log::Sink {
 public:
  // target_ is set before the sink is installed, since other threads may call write from then on
  // and it reads target_ without the lock.
  static std::shared_ptr<LogCapture> install(std::string target) {
    auto c = std::make_shared<LogCapture>();
    c->target_ = std::move(target);
    c->previous_ = kivo::log::set_sink(c);
    kivo::log::set_max_level(kivo::log::Level::Trace);
    return c;
  }
  // Has to be called explicitly, as no destructor does it. Lines collected so far stay readable.
  void uninstall() { kivo::log::set_sink(previous_); }
  void write(const kivo::log::Record& r) override {
    if (r.target != target_) return;
    std::lock_guard lk(m_);
    lines_.emplace_back(r.message);
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(m_);
    return lines_;
  }

 private:
  std::string target_;
  std::shared_ptr<kivo::log::Sink> previous_;
  std::mutex m_;
  std::vector<std::string> lines_;
};

}  // namespace kivo_client::testing
