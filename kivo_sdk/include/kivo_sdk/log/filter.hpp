// The SDK log filter: which (level, target) records are written. Built from
// the SDK log level, or from the directive text of the KIVO_LOG environment
// variable, which then replaces it.
//
// Directive syntax: comma-separated entries, white space trimmed, empty
// entries skipped. "level" sets the default; "target" or "target=" admits
// that target at trace; "target=level" sets the target's level. A target
// entry covers every target whose text begins with it; the longest matching
// entry wins; a record no entry matches is not written. Level names are
// "off", "error", "warn", "info", "debug", "trace" in any letter case; an
// entry with an unknown level or more than one "=" is ignored.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_rt/log.hpp"
#include "kivo_sdk/log_targets.hpp"

namespace kivo_sdk::log {

using kivo::log::Level;

// Name of the environment variable whose directive replaces the default one.
inline constexpr const char* kLogFilterEnv = "KIVO_LOG";

// Target of the messaging layer's clock component, silenced by default.
inline constexpr std::string_view kZenohClockTarget = log_target::kZenohClockTarget;

// "off", "error", ... in any letter case.
std::optional<Level> parse_level_name(std::string_view name) noexcept;

class LogFilter {
 public:
  static LogFilter parse(std::string_view directives);
  // The default directive for SDK log level 0 to 5 (above 5 counts as 5).
  static std::string default_directives(unsigned sdk_level);

  // The in-house Zenoh layer's targets ("kivo_zenoh::transport") are matched
  // as those of the Zenoh crates they stand for ("zenoh_transport").
  bool enabled(Level level, std::string_view target) const noexcept;
  // The most verbose level that some target admits (Off when none does).
  Level max_level() const noexcept;

 private:
  struct Entry {
    std::string target;
    Level level;
  };
  bool matches(Level level, std::string_view target) const noexcept;

  std::optional<Level> default_;
  std::vector<Entry> entries_;  // longest target first
};

}  // namespace kivo_sdk::log
