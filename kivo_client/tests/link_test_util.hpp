// Helpers of the native-link tests (transports, reassembly, message actor):
// stream frame builders, a runtime per test, and running a test inside a
// private network namespace.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "kivo_core/codec/postcard.hpp"
#include "kivo_core/protocol/bodies.hpp"
#include "kivo_core/protocol/frame.hpp"
#include "kivo_testing/rerun.hpp"

namespace kivo_client::testing {

namespace proto = kivo_core::proto;
using Bytes = std::vector<std::uint8_t>;

// One encoded frame (CRC included).
inline Bytes encode_frame(std::uint8_t type, std::span<const std::uint8_t> payload, std::uint32_t seq = 0,
                          std::uint32_t session = 0, std::uint8_t flags = 0) {
  proto::WireFrame f(proto::WireHeader::make(type, session, seq, 0));
  f.header.flags = flags;
  EXPECT_TRUE(f.set_payload(payload));
  Bytes out(payload.size() + proto::kFrameOverhead);
  EXPECT_TRUE(f.encode(out));
  return out;
}

inline Bytes data_frame(std::uint16_t stream_id, std::uint64_t timestamp, std::span<const std::uint8_t> data) {
  proto::StreamDataHeader h{};
  h.stream_id = stream_id;
  h.timestamp = timestamp;
  Bytes payload = kivo_core::codec::encode_postcard(h);
  payload.insert(payload.end(), data.begin(), data.end());
  return encode_frame(proto::msg::kStreamData, payload);
}

struct Fragment {
  std::uint16_t stream_id = 1;
  std::uint64_t timestamp = 1000;
  std::uint32_t total_len = 0;
  std::uint32_t offset = 0;
  std::uint16_t index = 0;
  std::uint16_t total = 0;
  Bytes data;
};

inline Bytes fragment_frame(const Fragment& f) {
  proto::FragmentedStreamDataHeader h{};
  h.stream_id = f.stream_id;
  h.timestamp = f.timestamp;
  h.total_len = f.total_len;
  h.offset = f.offset;
  h.fragment_index = f.index;
  h.total_fragments = f.total;
  Bytes payload = kivo_core::codec::encode_postcard(h);
  payload.insert(payload.end(), f.data.begin(), f.data.end());
  return encode_frame(proto::msg::kStreamFragment, payload);
}

inline Bytes filled(std::size_t n, std::uint8_t first) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return b;
}

// ---- private network namespace -------------------------------------------------

inline constexpr const char* kInNetnsEnv = "KIVO_TEST_IN_NETNS";
inline constexpr int kNoNamespaceExit = 77;

inline bool write_text(const char* path, const char* text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const auto n = ::write(fd, text, std::strlen(text));
  ::close(fd);
  return n == static_cast<ssize_t>(std::strlen(text));
}

// Inside the namespace: lo up, plus `extra` as a second address of lo
// (label lo:1) so that a test has two local interfaces to send from.
inline bool setup_loopback(const char* extra, const char* netmask) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  bool ok = true;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  ok = ok && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  if (ok && extra) {
    ifreq a{};
    std::strncpy(a.ifr_name, "lo:1", IFNAMSIZ - 1);
    auto* sin = reinterpret_cast<sockaddr_in*>(&a.ifr_addr);
    sin->sin_family = AF_INET;
    ::inet_pton(AF_INET, extra, &sin->sin_addr);
    ok = ::ioctl(s, SIOCSIFADDR, &a) == 0;
    ifreq m{};
    std::strncpy(m.ifr_name, "lo:1", IFNAMSIZ - 1);
    auto* mask = reinterpret_cast<sockaddr_in*>(&m.ifr_netmask);
    mask->sin_family = AF_INET;
    ::inet_pton(AF_INET, netmask, &mask->sin_addr);
    ok = ok && ::ioctl(s, SIOCSIFNETMASK, &m) == 0;
  }
  ::close(s);
  return ok;
}

// Runs the calling test again in a child process inside a new user and
// network namespace (where broadcasts reach nothing but loopback): the
// parent waits for the child's verdict, the child runs the test body. A
// system without unprivileged namespaces skips the test.
#define KIVO_RUN_IN_NETNS()                                                                                           \
  do {                                                                                                                \
    if (!::kivo_client::testing::in_netns()) {                                                                        \
      const auto run_ = ::kivo_client::testing::rerun_in_netns();                                                     \
      if (run_.status == ::kivo_client::testing::kNoNamespaceExit)                                                    \
        GTEST_SKIP() << "no private network namespace available (clone into new namespaces failed)";                  \
      EXPECT_TRUE(::kivo_testing::rerun_passed(run_.status, run_.output)) << "the test inside its network namespace"; \
      return;                                                                                                         \
    }                                                                                                                 \
  } while (0)

inline bool in_netns() { return std::getenv(kInNetnsEnv) != nullptr; }

// The inner run's exit status and what it wrote to its standard output and error.
struct NetnsRun {
  int status = 0;
  std::string output;
};

inline NetnsRun rerun_in_netns() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::vector<std::string> args =
      kivo_testing::rerun_arguments(std::string(info->test_suite_name()) + "." + info->name());
  args.insert(args.begin(), "kivo_client_tests");
  char uid_map[64], gid_map[64];
  std::snprintf(uid_map, sizeof uid_map, "0 %u 1\n", ::getuid());
  std::snprintf(gid_map, sizeof gid_map, "0 %u 1\n", ::getgid());
  std::vector<std::string> env_text =
      kivo_testing::environment_with(kivo_testing::rerun_environment({std::string(kInNetnsEnv) + "=1"}));
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {kNoNamespaceExit, "pipe"};
  // A raw clone straight into the new namespaces: unshare() would need a
  // single-threaded process, which a sanitizer's runtime never is. The child
  // only writes its id maps and execs.
  const long pid = ::syscall(SYS_clone, CLONE_NEWUSER | CLONE_NEWNET | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return {kNoNamespaceExit, "no new namespaces"};
  }
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    (void)write_text("/proc/self/setgroups", "deny");
    (void)write_text("/proc/self/uid_map", uid_map);
    (void)write_text("/proc/self/gid_map", gid_map);
    ::execve("/proc/self/exe", argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  NetnsRun run;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    run.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(static_cast<pid_t>(pid), &status, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

}  // namespace kivo_client::testing
