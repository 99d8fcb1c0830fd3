/*
 * Turns comma-separated directives such as "info,net=debug" into a default level and a list of
 * target prefixes with levels, then decides whether a message passes. LogFilter::parse orders the
 * entries so that matches can stop at the first prefix that fits. Comparisons rely on the levels
 * rising from Off to Trace.
 */
#include "kivo_sdk/log/filter.hpp"

#include "kivo_core/text/trim.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

namespace kivo_sdk::log {

namespace {

std::string_view lower_name(Level level) noexcept {
  switch (level) {
    case Level::Off: return "off";
    case Level::Error: return "error";
    case Level::Warn: return "warn";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "off";
}

}  // namespace

// Only the input is folded to lower case, as the names from lower_name already are: "WARN" and
// "Warn" both give Level::Warn.
std::optional<Level> parse_level_name(std::string_view name) noexcept {
  for (Level l : {Level::Off, Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    const std::string_view n = lower_name(l);
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return a == ((b >= 'A' && b <= 'Z') ? static_cast<char>(b - 'A' + 'a') : b);
        }))
      return l;
  }
  return std::nullopt;
}

// Never fails: entries it cannot read are skipped. "warn" or "=warn" sets the default, where the
// last one wins; "net" and "net=" both mean net at Trace; "net=loud" and "a=b=c" are ignored.
LogFilter LogFilter::parse(std::string_view directives) {
  LogFilter f;
  while (!directives.empty()) {
    const std::size_t comma = directives.find(',');
    const std::string_view entry = kivo_core::text::trim_ascii_white_space(directives.substr(0, comma));
    directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (entry.empty()) continue;
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      if (auto l = parse_level_name(entry)) {
        f.default_ = *l;
      } else {
        f.entries_.push_back({std::string(entry), Level::Trace});
      }
      continue;
    }
    if (entry.find('=', eq + 1) != std::string_view::npos) continue;
    const std::string_view target = kivo_core::text::trim_ascii_white_space(entry.substr(0, eq));
    const std::string_view level_text = kivo_core::text::trim_ascii_white_space(entry.substr(eq + 1));
    Level level = Level::Trace;
    if (!level_text.empty()) {
      auto l = parse_level_name(level_text);
      if (!l) continue;
      level = *l;
    }
    if (target.empty()) {
      f.default_ = level;
    } else {
      f.entries_.push_back({std::string(target), level});
    }
  }
  // Longest first; among equal targets the later entry wins.
  std::reverse(f.entries_.begin(), f.entries_.end());
  // The sort has to be stable to keep the reversed order among equal lengths: for
  // "net=info,net=debug" the debug entry stays in front, and matches stops there.
  std::stable_sort(f.entries_.begin(), f.entries_.end(),
                   [](const Entry& a, const Entry& b) { return a.target.size() > b.target.size(); });
  return f;
}

std::string LogFilter::default_directives(unsigned sdk_level) {
  const Level l = kivo::log::level_from_number(sdk_level);
  // Zenoh's own targets are held to warn at most: an SDK level of debug gives "warn" here, while
  // error and off stay as they are.
  const std::string_view z = l >= Level::Warn ? "warn" : lower_name(l);
  return fmt::format(
      "{0},zenoh={1},zenoh_transport={1},zenoh_link={1},{2}=off,"
      "zenoh::net::routing::dispatcher::pubsub=off,zenoh::net::runtime::orchestrator=error",
      lower_name(l), z, kZenohClockTarget);
}

namespace {

// The in-house Zenoh layer logs under "kivo_zenoh::<module>"; the rules name
// the targets of Zenoh's own crates ("zenoh", "zenoh_transport",
// "zenoh_link"), so such a target is matched as "zenoh_<module>" (and
// "kivo_zenoh" alone as "zenoh"). Other targets are matched as they are.
constexpr std::string_view kZenohLayer = "kivo_zenoh";

// The name must end there or go on with "::", so a target like "kivo_zenohx" is not taken for the
// layer.
bool is_zenoh_layer_target(std::string_view target) noexcept {
  return target.starts_with(kZenohLayer) &&
         (target.size() == kZenohLayer.size() || target.substr(kZenohLayer.size()).starts_with("::"));
}

// Call only when is_zenoh_layer_target holds, because the two characters removed are assumed to be
// "::". "kivo_zenoh::link::tcp" becomes "zenoh_link::tcp".
std::string zenoh_rule_target(std::string_view target) {
  std::string_view rest = target.substr(kZenohLayer.size());
  if (rest.empty()) return "zenoh";
  rest.remove_prefix(2);  // "::"
  return "zenoh_" + std::string(rest);
}

}  // namespace

bool LogFilter::enabled(Level level, std::string_view target) const noexcept {
  if (level == Level::Off) return false;
  if (is_zenoh_layer_target(target)) {
    // Building the rule target may allocate and throw, which would end the process in a noexcept
    // method; the message is treated as disabled instead.
    try {
      return matches(level, zenoh_rule_target(target));
    } catch (...) {
      return false;
    }
  }
  return matches(level, target);
}

bool LogFilter::matches(Level level, std::string_view target) const noexcept {
  for (const Entry& e : entries_) {
    // A plain text prefix, not a module boundary: "net" also fits "network". The first fit decides
    // even when it refuses, so the default is used only if no entry fits.
    if (target.starts_with(e.target)) return level <= e.level;
  }
  return default_ && level <= *default_;
}

// An upper bound over all targets: a message above this level cannot pass, whatever its target.
Level LogFilter::max_level() const noexcept {
  Level m = default_.value_or(Level::Off);
  for (const Entry& e : entries_) m = std::max(m, e.level);
  return m;
}

}  // namespace kivo_sdk::log
