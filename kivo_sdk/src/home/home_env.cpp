#include "kivo_sdk/home/home_env.hpp"

#include <cstdlib>
#include <mutex>
#include <utility>

namespace kivo_sdk::home {

namespace {

struct HomeOverride {
  std::mutex m;
  // Engaged while a ScopedHomeEnv lives; its value is the one it answers.
  std::optional<std::optional<std::string>> value;
};

HomeOverride& home_override() {
  // Never destroyed: the process's worker threads may still use it while it exits.
  static auto* o = new HomeOverride();
  return *o;
}

}  // namespace

std::optional<std::string> home_env() {
  {
    auto& o = home_override();
    std::lock_guard lk(o.m);
    if (o.value) return *o.value;
  }
  if (const char* h = std::getenv("HOME")) return std::string(h);
  return std::nullopt;
}

ScopedHomeEnv::ScopedHomeEnv(std::optional<std::string> value) {
  auto& o = home_override();
  std::lock_guard lk(o.m);
  previous_ = std::exchange(o.value, std::optional<std::optional<std::string>>(std::move(value)));
}

ScopedHomeEnv::~ScopedHomeEnv() {
  auto& o = home_override();
  std::lock_guard lk(o.m);
  o.value = std::move(previous_);
}

}  // namespace kivo_sdk::home
