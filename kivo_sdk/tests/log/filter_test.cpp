/*
 * Turns directive texts into filters and checks which pairs of level and target they admit. A text
 * is a comma-separated list of entries, each a level, a target, or both joined by "=". The first
 * table takes its text from default_directives() for a numeric SDK level, the second spells it
 * out, and both then ask enabled() about one pair per row. max_level() is checked apart from them,
 * since a caller that only holds that bound must not lose a record the filter would admit.
 */
#include "kivo_sdk/log/filter.hpp"

#include <gtest/gtest.h>

namespace kivo_sdk::log {
namespace {

struct FilterCase {
  const char* directives;
  Level level;
  const char* target;
  bool enabled;
};

// At level 5 kivo_zenoh::session is refused at info while kivo_zenohish passes, so the rule for
// the in-house layer must not catch a name that merely begins with the same letters. Level 9 acts
// like 5: numbers past the last level still mean trace.
TEST(LogFilter, DefaultDirectivesPerSdkLevel) {
  auto f = [](unsigned l) { return LogFilter::parse(LogFilter::default_directives(l)); };
  const struct {
    unsigned sdk_level;
    Level level;
    const char* target;
    bool enabled;
  } cases[] = {
      {3, Level::Info, "kivo_sdk::manager", true},
      {3, Level::Debug, "kivo_sdk::manager", false},
      {3, Level::Info, "zenoh_transport::unicast", false},
      {3, Level::Debug, "zenoh_transport", false},
      {3, Level::Warn, "zenoh_transport::unicast", true},
      {3, Level::Warn, "zenoh_link::tcp", true},
      {3, Level::Error, "zenoh::hlc", false},
      {3, Level::Error, "zenoh::net::routing::dispatcher::pubsub", false},
      {3, Level::Warn, "zenoh::net::runtime::orchestrator", false},
      {3, Level::Error, "zenoh::net::runtime::orchestrator", true},
      {0, Level::Error, "kivo_sdk::manager", false},
      {0, Level::Error, "zenoh::net::runtime::orchestrator", true},
      {0, Level::Error, "zenoh", false},
      {1, Level::Error, "zenoh", true},
      {1, Level::Warn, "zenoh", false},
      {2, Level::Warn, "zenoh", true},
      {5, Level::Trace, "kivo_sdk::device", true},
      {5, Level::Info, "zenoh", false},
      {9, Level::Trace, "kivo_sdk::device", true},
      // The in-house Zenoh layer's targets follow the rules of the crates they stand for.
      {5, Level::Debug, "kivo_zenoh::transport", false},
      {5, Level::Info, "kivo_zenoh::transport", false},
      {5, Level::Warn, "kivo_zenoh::transport", true},
      {1, Level::Warn, "kivo_zenoh::transport", false},
      {5, Level::Info, "kivo_zenoh::session", false},
      {5, Level::Info, "kivo_zenohish", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f(c.sdk_level).enabled(c.level, c.target), c.enabled)
        << "sdk level " << c.sdk_level << " " << kivo::log::level_name(c.level) << " " << c.target;
  }
}

// Level 0 cannot give Off: the table above has the orchestrator's errors pass even there, and a
// bound below Error would cut them before their target was looked at.
TEST(LogFilter, DefaultMaxLevelIsTheSdkLevelButAtLeastError) {
  EXPECT_EQ(LogFilter::parse(LogFilter::default_directives(0)).max_level(), Level::Error);
  EXPECT_EQ(LogFilter::parse(LogFilter::default_directives(1)).max_level(), Level::Error);
  EXPECT_EQ(LogFilter::parse(LogFilter::default_directives(3)).max_level(), Level::Info);
  EXPECT_EQ(LogFilter::parse(LogFilter::default_directives(5)).max_level(), Level::Trace);
}

// A rejected entry must not decay into a bare target. If "x=bogus" were read as "x", that would
// mean trace, and the info record of x would pass instead of being refused by "warn".
TEST(LogFilter, DirectiveSyntax) {
  const FilterCase cases[] = {
      {"debug", Level::Debug, "anything", true},
      {"DeBuG", Level::Debug, "anything", true},
      {"debug", Level::Trace, "anything", false},
      {"", Level::Error, "anything", false},                            // nothing matches: not written
      {"kivo_sdk::device", Level::Trace, "kivo_sdk::device::x", true},  // target alone: trace
      {"kivo_sdk::device", Level::Error, "kivo_sdk::manager", false},
      {"kivo_sdk::device=", Level::Trace, "kivo_sdk::device", true},
      {" info , kivo_sdk::log::param_log=off ", Level::Info, "kivo_sdk::log::param_log", false},
      {" info , kivo_sdk::log::param_log=off ", Level::Info, "kivo_sdk::device", true},
      {"info,,", Level::Info, "x", true},
      {"warn,x=bogus", Level::Info, "x", false},                                        // unknown level: entry ignored
      {"warn,x=info=debug", Level::Info, "x", false},                                   // two "=": ignored
      {"zenoh=error,zenoh_transport=debug", Level::Debug, "zenoh_transport::x", true},  // longest wins
      {"zenoh=error,zenoh_transport=debug", Level::Warn, "zenoh_link", false},          // prefix of the text
      {"=debug", Level::Debug, "any", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LogFilter::parse(c.directives).enabled(c.level, c.target), c.enabled)
        << "'" << c.directives << "' " << kivo::log::level_name(c.level) << " " << c.target;
  }
  // The bound is the most verbose entry, not the general level: with "error" alone the trace
  // records of a would be lost to a caller that checks the bound first.
  EXPECT_EQ(LogFilter::parse("error,a=trace").max_level(), Level::Trace);
  EXPECT_EQ(LogFilter::parse("").max_level(), Level::Off);
}

}  // namespace
}  // namespace kivo_sdk::log
