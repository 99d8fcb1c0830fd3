// kivo-zdevsim (the Zenoh device emulator) in a process of its own, listening
// on a free TCP port of 127.0.0.1 with scouting off, and a client session
// linked to it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo_rt/log.hpp"
#include "kivo_testing/child_process.hpp"
#include "kivo_testing/client/zenoh_test_support.hpp"
#include "kivo_zenoh/session.hpp"

namespace kivo_client::testing {

#ifdef KIVO_ZDEVSIM
class ZDevsim {
 public:
  // Listens on `endpoint`, or on a free port of 127.0.0.1; `extra_args` go to
  // its command line as they are ("--scout").
  explicit ZDevsim(std::string sn, std::string endpoint = closed_endpoint(), std::vector<std::string> extra_args = {})
      : sn_(std::move(sn)),
        endpoint_(std::move(endpoint)),
        child_(KIVO_ZDEVSIM, arguments(sn_, endpoint_, extra_args)) {
    if (line() != "ready") throw std::runtime_error("kivo-zdevsim did not start");
  }
  ZDevsim(const ZDevsim&) = delete;
  ZDevsim& operator=(const ZDevsim&) = delete;

  const std::string& sn() const { return sn_; }
  const std::string& endpoint() const { return endpoint_; }

  // Sends one command and returns its reply line.
  std::string command(const std::string& cmd) {
    if (!child_.write_line(cmd)) return "write failed";
    return line();
  }
  std::size_t count(const std::string& path) {
    const auto reply = command("count " + path);
    return reply.rfind("count ", 0) == 0 ? std::stoul(reply.substr(6)) : ~std::size_t{0};
  }

 private:
  static std::vector<std::string> arguments(const std::string& sn, const std::string& endpoint,
                                            const std::vector<std::string>& extra_args) {
    // No profile: each test gives the capability it needs.
    std::vector<std::string> args{"--sn", sn, "--listen", endpoint, "--profile", "none"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    return args;
  }
  std::string line() {
    auto l = child_.next_line(std::chrono::seconds(30));
    return l ? l->text : "no answer";
  }

  std::string sn_, endpoint_;
  kivo_testing::ChildProcess child_;
};
#endif

// A client session of this process linked to `endpoint` only.
inline std::shared_ptr<kivo::zenoh::Session> client_session(const std::string& endpoint) {
  kivo::zenoh::Config c;
  for (const auto& [k, v] :
       std::vector<std::pair<std::string, std::string>>{{"mode", "\"client\""},
                                                        {"connect/endpoints", "[\"" + endpoint + "\"]"},
                                                        {"scouting/multicast/enabled", "false"}}) {
    if (!c.insert_json5(k, v).ok()) throw std::runtime_error("config " + k);
  }
  auto s = kivo::zenoh::Session::open(std::move(c));
  if (!s.ok()) throw std::runtime_error("cannot open a session: " + s.error().message);
  return std::make_shared<kivo::zenoh::Session>(std::move(s).value());
}

// Collects the log lines of one target from install() until uninstall() (or
// its end, whichever comes first), then puts the previous sink back.
class LogCapture {
 public:
  static std::shared_ptr<LogCapture> install(std::string target) {
    auto c = std::make_shared<LogCapture>();
    c->target_ = std::move(target);
    c->capture_.emplace(kivo::log::Level::Trace);
    return c;
  }
  void uninstall() {
    if (capture_) lines_ = target_lines();
    capture_.reset();
  }
  std::vector<std::string> lines() const { return capture_ ? target_lines() : lines_; }

 private:
  std::vector<std::string> target_lines() const {
    std::vector<std::string> out;
    for (const auto& l : (*capture_)->lines()) {
      if (l.target == target_) out.push_back(l.message);
    }
    return out;
  }

  std::string target_;
  std::optional<kivo::log::ScopedCapture> capture_;
  std::vector<std::string> lines_;  // kept at uninstall()
};

}  // namespace kivo_client::testing
