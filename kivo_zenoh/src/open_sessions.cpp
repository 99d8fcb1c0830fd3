#include "open_sessions.hpp"

#include <cstdlib>
#include <mutex>
#include <vector>

#include "kivo_rt/io.hpp"
#include "session_core.hpp"
#include "transport.hpp"

namespace kivo::zenoh::detail {
namespace {

struct OpenSessions {
  std::mutex m;
  std::vector<std::weak_ptr<SessionCore>> sessions;
  bool handler = false;
};

// Never destroyed: the exit handler uses it.
OpenSessions& open_sessions() {
  static auto* s = new OpenSessions;
  return *s;
}

void close_open_sessions() {
  std::vector<std::weak_ptr<SessionCore>> all;
  {
    auto& s = open_sessions();
    std::lock_guard lk(s.m);
    all.swap(s.sessions);
  }
  for (const auto& weak : all) {
    if (auto core = weak.lock()) (void)core->close();
  }
}

}  // namespace

void close_at_exit(const std::shared_ptr<SessionCore>& core) {
  auto& s = open_sessions();
  std::lock_guard lk(s.m);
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
