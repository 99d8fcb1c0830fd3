// A tiny HTTP/1.1 server on 127.0.0.1 for the firmware-service tests: it
// answers GET requests from a table of canned responses, one connection at a
// time, and records the request targets it saw.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kivo_sdk::testing {

// Filled by position, as in handle(), so the order of the fields is part of its use. The defaults
// give a complete 200 answer.
struct CannedResponse {
  int status = 200;
  std::string body;
  // Send only this many body bytes (announcing the full length), then close.
  std::size_t cut_after = std::string::npos;
  // Run on the server's thread before the answer is sent.
  std::function<void()> before_answer;
};

class LoopbackHttpServer {
 public:
  // The port is left at zero, so the kernel picks a free one and getsockname reads it back.
  // Listening starts before the thread does: an early client waits in the backlog instead of being
  // refused.
  LoopbackHttpServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackHttpServer() {
    // Stop, join, then close: the thread may still be polling fd_ until join returns.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Replaces an earlier answer for the same target, and may be called while the server runs.
  void route(const std::string& target, CannedResponse r) {
    std::lock_guard lock(mutex_);
    routes_[target] = std::move(r);
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit lets an idle loop notice stop_.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      handle(c);
      ::close(c);
    }
  }

  // A client that closes early or stays silent for 10 seconds gets no answer and is not recorded.
  void handle(int c) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return;
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.append(buf, static_cast<std::size_t>(n));
    }
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4,
    // "/a".
    const auto sp1 = req.find(' ');
    const auto sp2 = req.find(' ', sp1 + 1);
    const std::string target = req.substr(sp1 + 1, sp2 - sp1 - 1);
    CannedResponse r{404, "no such route"};
    {
      // The answer is copied and the lock released before before_answer runs, so the callback may
      // itself call route() or requests().
      std::lock_guard lock(mutex_);
      requests_.push_back(target);
      if (auto it = routes_.find(target); it != routes_.end()) r = it->second;
    }
    if (r.before_answer) r.before_answer();
    std::string out = "HTTP/1.1 " + std::to_string(r.status) +
                      " X\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n";
    out += r.body.substr(0, r.cut_after);
    std::size_t sent = 0;
    while (sent < out.size()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished client
      // into an error return instead of a SIGPIPE that would end the test process.
      const ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, CannedResponse> routes_;
  std::vector<std::string> requests_;
};

}  // namespace kivo_sdk::testing
