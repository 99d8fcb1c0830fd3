// Address resolution and socket helpers shared by the UDP transport and the
// broadcast round (POSIX sockets).
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo_core/result.hpp"

namespace kivo_client::transport::net {

struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  const sockaddr* get() const noexcept { return reinterpret_cast<const sockaddr*>(&ss); }
  sockaddr* get() noexcept { return reinterpret_cast<sockaddr*>(&ss); }
};

// A file descriptor closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The system's text for an errno value.
std::string errno_text(int e);
// The addresses a "host:port" text stands for ("[v6]:port" too); the error
// text when it cannot be looked up.
kivo::Result<std::vector<SockAddr>, std::string> resolve(std::string_view text);
// "a.b.c.d:port" or "[v6]:port".
std::string to_string(const sockaddr* sa);

// Binds a new datagram socket to the first address of `bind_text` that
// accepts it; the last error's text otherwise ("could not resolve to any
// address" when the text names none).
kivo::Result<UniqueFd, std::string> bind_udp(std::string_view bind_text);

}  // namespace kivo_client::transport::net
