#include "open_sessions.hpp"

#include <cstdlib>
#include <mutex>
#include <vector>

#include "kivo_rt/error_categories.hpp"

namespace kivo::zenoh::detail {
namespace {

struct OpenSessions {
  std::mutex m;
  std::vector<std::weak_ptr<SessionCore>> sessions;
  CloseSession close = nullptr;
  bool handler = false;
};

// Never destroyed: the exit handler uses it.
OpenSessions& open_sessions() {
  static auto* s = new OpenSessions;
  return *s;
}

void close_open_sessions() {
  std::vector<std::weak_ptr<SessionCore>> all;
  CloseSession close = nullptr;
  {
    auto& s = open_sessions();
    std::lock_guard lk(s.m);
    all.swap(s.sessions);
    close = s.close;
  }
  for (const auto& weak : all) {
    if (auto core = weak.lock()) close(*core);
  }
}

}  // namespace

void close_at_exit(const std::shared_ptr<SessionCore>& core, CloseSession close) {
  auto& s = open_sessions();
  std::lock_guard lk(s.m);
  s.close = close;
  std::erase_if(s.sessions, [](const std::weak_ptr<SessionCore>& w) { return w.expired(); });
  s.sessions.push_back(core);
  if (!s.handler) {
    // Exit handlers run before the destructors of the static objects made
    // before their registration, and after those of the ones made later.
    kivo::rt::io::make_error_categories();
    s.handler = std::atexit(close_open_sessions) == 0;
  }
}

}  // namespace kivo::zenoh::detail
