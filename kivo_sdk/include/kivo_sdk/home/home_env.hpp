// The value of $HOME the SDK derives its home directory from. A test puts a
// value of its own (or none) in its place for the life of a ScopedHomeEnv,
// without changing the process environment, which other threads may be
// reading at the time.
#pragma once

#include <optional>
#include <string>

namespace kivo_sdk::home {

// $HOME (unset: nothing), or the value a ScopedHomeEnv holds in its place.
std::optional<std::string> home_env();

// Makes home_env() answer `value` (nullopt: as if $HOME were unset) while it
// lives, then whatever it answered before.
class ScopedHomeEnv {
 public:
  explicit ScopedHomeEnv(std::optional<std::string> value);
  ~ScopedHomeEnv();
  ScopedHomeEnv(const ScopedHomeEnv&) = delete;
  ScopedHomeEnv& operator=(const ScopedHomeEnv&) = delete;

 private:
  std::optional<std::optional<std::string>> previous_;
};

}  // namespace kivo_sdk::home
