// A tiny HTTP/1.1 server on 127.0.0.1 for the tests of the SDK's HTTP
// services: it answers requests (GET, or POST with a Content-Length body) from
// a table of canned responses, or from a scripted sequence per target (the
// last answer repeating), one connection at a time, and records each request.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kivo_testing {

struct CannedResponse {
  int status = 200;
  std::string body;
  // Send only this many body bytes (announcing the full length), then close.
  std::size_t cut_after = std::string::npos;
  // Run on the server's thread before the answer is sent (a test's gate for
  // a slow answer).
  std::function<void()> before_answer{};
  // Close the connection without any answer.
  bool close_without_answer = false;
};

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::string head;  // request line and headers
  std::string body;
};

class LoopbackHttpServer {
 public:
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
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void route(const std::string& target, CannedResponse r) {
    std::lock_guard lock(mutex_);
    routes_[target] = std::move(r);
  }
  // The answers for `target` in turn; the last one repeats.
  void script(const std::string& target, std::vector<CannedResponse> answers) {
    std::lock_guard lock(mutex_);
    scripts_[target] = std::move(answers);
  }
  // The request targets, in order.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : received_) out.push_back(r.target);
    return out;
  }
  std::vector<ReceivedRequest> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      handle(c);
      ::close(c);
    }
  }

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
    const auto head_end = req.find("\r\n\r\n");
    if (head_end == std::string::npos) return;
    ReceivedRequest got;
    got.head = req.substr(0, head_end);
    got.body = req.substr(head_end + 4);
    const auto sp1 = req.find(' ');
    const auto sp2 = req.find(' ', sp1 + 1);
    got.method = req.substr(0, sp1);
    got.target = req.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::size_t length = content_length(got.head);
    while (got.body.size() < length) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return;
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      got.body.append(buf, static_cast<std::size_t>(n));
    }
    CannedResponse r;
    r.status = 404;
    r.body = "no such route";
    {
      std::lock_guard lock(mutex_);
      if (auto it = scripts_.find(got.target); it != scripts_.end() && !it->second.empty()) {
        r = it->second.front();
        if (it->second.size() > 1) it->second.erase(it->second.begin());
      } else if (auto route = routes_.find(got.target); route != routes_.end()) {
        r = route->second;
      }
      received_.push_back(std::move(got));
    }
    if (r.before_answer) r.before_answer();
    if (r.close_without_answer) return;
    std::string out = "HTTP/1.1 " + std::to_string(r.status) +
                      " X\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n";
    out += r.body.substr(0, r.cut_after);
    std::size_t sent = 0;
    while (sent < out.size()) {
      const ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  static std::size_t content_length(const std::string& head) {
    std::string lower;
    for (char ch : head) lower += (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    const auto at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return static_cast<std::size_t>(std::strtoull(lower.c_str() + at + 17, nullptr, 10));
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, CannedResponse> routes_;
  std::map<std::string, std::vector<CannedResponse>> scripts_;
  std::vector<ReceivedRequest> received_;
};

}  // namespace kivo_testing
