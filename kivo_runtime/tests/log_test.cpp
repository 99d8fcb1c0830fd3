/*
 * Checks which log records reach the sink, what they contain and what a disabled record costs.
 * Each test installs a sink and a maximum level through a scoped object, so the settings in force
 * before it come back when the scope ends. The macros are tested both by the captured lines and by
 * a counter that shows whether their arguments were evaluated.
 */
#include "kivo_rt/log.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kivo::log {
namespace {

int g_evaluations = 0;
int expensive() { return ++g_evaluations; }

TEST(LogTest, CaptureSinkSeesLevelTargetAndText) {
  ScopedCapture cap(Level::Debug);
  KIVO_INFO("kivo_sdk::device", "Connected to {} after {} ms", "KV-001", 12);
  KIVO_WARN("kivo_client::transport::udp", "UDP broadcast recv error: {} (kind: {})", "reset", "ConnectionReset");
  KIVO_TRACE("kivo_sdk::device", "not at debug level");
  EXPECT_TRUE(cap->contains(Level::Info, "kivo_sdk::device", "Connected to KV-001 after 12 ms"));
  EXPECT_TRUE(cap->contains(Level::Warn, "kivo_client::transport::udp",
                            "UDP broadcast recv error: reset (kind: ConnectionReset)"));
  // The text exists under Info, so this shows that the level has to match as well.
  EXPECT_FALSE(cap->contains(Level::Warn, "kivo_sdk::device", "Connected to KV-001 after 12 ms"));
  EXPECT_EQ(cap->lines().size(), 2u);
}

TEST(LogTest, DisabledLevelsDoNotEvaluateArguments) {
  struct Case {
    Level max;
    Level record;
    bool written;
  };
  // A record is written when its level is no more detailed than the maximum. Off as a record level
  // is refused even at Trace.
  const std::vector<Case> cases = {
      {Level::Off, Level::Error, false},  {Level::Error, Level::Error, true}, {Level::Error, Level::Warn, false},
      {Level::Info, Level::Debug, false}, {Level::Trace, Level::Trace, true}, {Level::Trace, Level::Off, false},
  };
  for (const auto& c : cases) {
    ScopedCapture cap(c.max);
    g_evaluations = 0;
    KIVO_LOG(c.record, "kivo_sdk::test", "value {}", expensive());
    EXPECT_EQ(cap->lines().size(), c.written ? 1u : 0u) << static_cast<int>(c.max) << "/" << static_cast<int>(c.record);
    EXPECT_EQ(g_evaluations, c.written ? 1 : 0);
  }
}

TEST(LogTest, NoSinkMeansNothingIsEnabledAndLevelsComeFromNumbers) {
  {
    ScopedSink none(nullptr, Level::Trace);
    EXPECT_FALSE(enabled(Level::Error));
  }
  EXPECT_EQ(level_from_number(0), Level::Off);
  EXPECT_EQ(level_from_number(3), Level::Info);
  // Numbers above the last level give Trace.
  EXPECT_EQ(level_from_number(9), Level::Trace);
  EXPECT_EQ(level_name(Level::Warn), "WARN");
}

TEST(LogTest, TheSinkDecidesPerTarget) {
  struct OnlyA final : Sink {
    void write(const Record&) override {}
    bool enabled(Level, std::string_view target) const override { return target == "a"; }
  };
  // Kept to show that the scope puts back the same sink object. The test does not assume whether
  // one was installed.
  const auto previous = sink();
  {
    ScopedSink only_a(std::make_shared<OnlyA>(), Level::Info);
    EXPECT_TRUE(enabled(Level::Info, "a"));
    EXPECT_FALSE(enabled(Level::Info, "b"));
    EXPECT_FALSE(enabled(Level::Debug, "a"));  // the level check comes first
  }
  EXPECT_EQ(sink(), previous);
  EXPECT_EQ(enabled(Level::Info, "a"), previous != nullptr && enabled(Level::Info));
}

TEST(LogTest, ConcurrentRecordsAreAllKept) {
  ScopedCapture cap(Level::Info);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([t] {
      for (int i = 0; i < 250; ++i) KIVO_INFO("kivo_sdk::test", "thread {} line {}", t, i);
    });
  for (auto& t : ts) t.join();
  // Four threads with 250 records each make 1000; a smaller count would mean that concurrent
  // writes lost some.
  EXPECT_EQ(cap->count_containing(Level::Info, "kivo_sdk::test", "line"), 1000u);
}

}  // namespace
}  // namespace kivo::log
