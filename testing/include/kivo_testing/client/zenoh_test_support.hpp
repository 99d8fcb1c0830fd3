// Support for the tests that open Zenoh sessions.
//
// Such a test first calls KIVO_IN_PRIVATE_NETWORK(): the test is then run again,
// alone, in a process of its own inside a new user and network namespace that
// has nothing but an up loopback interface, and the outer run reports the inner
// run's result. Inside, every listen on 0.0.0.0 and every scouting datagram stays
// on that loopback. Where namespaces cannot be made, the test is skipped.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kivo_client/runtimes/runtimes.hpp"
#include "kivo_rt/task.hpp"
#include "kivo_testing/child_process.hpp"
#include "kivo_testing/ports.hpp"
#include "kivo_testing/rerun.hpp"

extern char** environ;

namespace kivo_client::testing {

inline constexpr const char* kPrivateNetworkEnv = "KIVO_TEST_PRIVATE_NETWORK";

struct Relaunch {
  enum class Kind { Inside, Unavailable, Finished } kind = Kind::Inside;
  int status = 0;      // exit status of the inner run
  std::string output;  // its standard output and error
};

// Why the inner run could not start (exit statuses of the child before it runs the test).
inline constexpr int kNoNamespace = 97;
inline constexpr int kNoLoopback = 98;

inline void write_file(const char* path, const char* text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)!::write(fd, text, std::strlen(text));
  ::close(fd);
}

// Called in the new namespaces before the exec: the inner run keeps the right
// to configure its own network (addresses on lo) as an ambient capability,
// which an exec by a user other than root keeps, with none of root's other
// rights. Without it only a root caller's inner run could add an address.
inline void keep_network_admin_across_exec() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return;
  data[CAP_NET_ADMIN / 32].inheritable |= 1u << (CAP_NET_ADMIN % 32);
  if (::syscall(SYS_capset, &header, data) != 0) return;
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_ADMIN, 0, 0);
}

// Inside the private network (this run is the inner one), or the inner run's
// outcome. The inner run starts with the "NAME=value" entries of `env` in its
// environment (in place of the outer run's values of those names): a test
// gives its process configuration this way, before any thread starts, rather
// than with setenv in a process that already has threads.
inline Relaunch relaunch_in_private_network(std::initializer_list<std::string_view> env = {}) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  if (const char* inside = std::getenv(kPrivateNetworkEnv); inside && name == inside) return {};

  // Everything the child needs is prepared before the fork: after it, only system calls.
  std::vector<std::string> args = kivo_testing::rerun_arguments(name);
  args.insert(args.begin(), "/proc/self/exe");
  std::vector<std::string> changes(env.begin(), env.end());
  changes.push_back(std::string(kPrivateNetworkEnv) + "=" + name);
  std::vector<std::string> env_store = kivo_testing::environment_with(kivo_testing::rerun_environment(changes));
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string uid_map = std::to_string(::getuid()) + " " + std::to_string(::getuid()) + " 1\n";
  const std::string gid_map = std::to_string(::getgid()) + " " + std::to_string(::getgid()) + " 1\n";
  char exe[4096] = {};
  const ssize_t exe_len = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (exe_len <= 0) return {Relaunch::Kind::Unavailable, 0, "cannot find the test program"};

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {Relaunch::Kind::Unavailable, 0, "pipe"};
  // A fork whose child starts in the new namespaces (unshare after a fork is
  // refused where a sanitizer runtime has threads of its own in the child).
  const auto pid = static_cast<pid_t>(
      ::syscall(SYS_clone, CLONE_NEWUSER | CLONE_NEWNET | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return {Relaunch::Kind::Unavailable, kNoNamespace, "no new namespaces"};
  }
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    write_file("/proc/self/setgroups", "deny");
    write_file("/proc/self/uid_map", uid_map.c_str());
    write_file("/proc/self/gid_map", gid_map.c_str());
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (fd < 0 || ::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) ::_exit(kNoLoopback);
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) ::_exit(kNoLoopback);
    keep_network_admin_across_exec();
    ::execve(exe, argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  Relaunch r{Relaunch::Kind::Finished, 0, {}};
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    r.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (r.status == kNoLoopback) r.kind = Relaunch::Kind::Unavailable;
  return r;
}

// Runs the rest of the test inside a private network namespace (see above);
// the _WITH_ENV form starts that run with the given "NAME=value" entries.
#define KIVO_IN_PRIVATE_NETWORK() KIVO_IN_PRIVATE_NETWORK_WITH_ENV()
#define KIVO_IN_PRIVATE_NETWORK_WITH_ENV(...)                                                       \
  do {                                                                                              \
    const auto kivo_relaunch_ = ::kivo_client::testing::relaunch_in_private_network({__VA_ARGS__}); \
    if (kivo_relaunch_.kind == ::kivo_client::testing::Relaunch::Kind::Inside) break;               \
    if (kivo_relaunch_.kind == ::kivo_client::testing::Relaunch::Kind::Unavailable) {               \
      GTEST_SKIP() << "no private network namespace here (" << kivo_relaunch_.status << ")";        \
    }                                                                                               \
    ASSERT_TRUE(kivo_testing::rerun_passed(kivo_relaunch_.status, kivo_relaunch_.output))           \
        << "the run inside the private network";                                                    \
    return;                                                                                         \
  } while (0)

// Runs a task to its end on a runtime of its own.
template <class T>
T run(kivo::rt::Task<T> task) {
  auto rt = single_worker_runtime();
  if (!rt.ok()) throw std::runtime_error("no runtime: " + rt.error().message);
  auto r = rt->block_on(std::move(task));
  if (!r.ok()) throw std::runtime_error("the task did not finish: " + r.error().message);
  return std::move(r).value();
}

// A TCP listener on 127.0.0.1 standing in for a device endpoint: it accepts every
// connection and either holds it without a word (a node that never answers) or
// closes it at once (a node that refuses the link), counting them.
class TcpListener {
 public:
  enum class Mode { Hold, Drop };

  explicit TcpListener(Mode mode) : mode_(mode) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TcpListener() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  int port() const { return port_; }
  std::string endpoint() const { return "tcp/127.0.0.1:" + std::to_string(port_); }
  // Connections accepted so far, after waiting at most `limit` for the first.
  std::size_t connections(std::chrono::milliseconds limit) {
    std::unique_lock lk(m_);
    cv_.wait_for(lk, limit, [&] { return count_ > 0; });
    return count_;
  }

 private:
  void serve() {
    pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    while (::poll(p, 2, -1) > 0 && (p[1].revents & POLLIN) == 0) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      if (mode_ == Mode::Hold) held_.push_back(c);
      else ::close(c);
      std::lock_guard lk(m_);
      ++count_;
      cv_.notify_all();
    }
  }

  Mode mode_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::vector<int> held_;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  std::size_t count_ = 0;
};

// A loopback endpoint where nothing listens (a moment ago).
inline std::string closed_endpoint() { return "tcp/127.0.0.1:" + std::to_string(kivo_testing::free_port()); }

#ifdef KIVO_DEVICE_SESSION_PEER
// device-session-peer in a process of its own; its stdout lines are collected. The
// destructor ends it as quit() does.
class DevicePeer {
 public:
  explicit DevicePeer(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {})
      : child_(KIVO_DEVICE_SESSION_PEER, args, extra_env) {}
  DevicePeer(const DevicePeer&) = delete;
  DevicePeer& operator=(const DevicePeer&) = delete;

  // Ends its input (it closes its session and exits) and returns its exit status:
  // 0 for a clean end, sanitizer findings included.
  int quit() {
    child_.close_stdin();
    return child_.wait_exit(std::chrono::seconds(20));
  }

  // Its first line ("ready ..." or "error ..."), waiting at most `limit`.
  std::string first_line(std::chrono::seconds limit = std::chrono::seconds(30)) {
    if (!first_) {
      auto l = child_.next_line(limit);
      if (!l) return "no answer";
      first_ = std::move(l->text);
    }
    return *first_;
  }

 private:
  kivo_testing::ChildProcess child_;
  std::optional<std::string> first_;
};
#endif

}  // namespace kivo_client::testing
