// The bridge-down decisions: node-token keys, rank and wait, the takeover's
// outcomes and its flag, the grace check; Zenoh and the manager are replaced
// by recorded functions.
#include "manager/takeover.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "kivo_rt/log.hpp"
#include "kivo_sdk/manager/sdk_manager.hpp"

namespace kivo_sdk::manager::testing {
namespace {

using kivo::log::Level;
using kivo::log::ScopedCapture;
using kivo_client::DisconnectReason;
using namespace std::chrono_literals;

// A key needs "kivo", a serial, "@node" and a number, with nothing after it. One leading '+' and
// leading zeros are accepted; 4294967296 is 2^32, one past the largest value, and is rejected
// instead of wrapping.
TEST(NodeTokenKey, ParsesOnlyFourSegmentsWithAnUnsigned32BitNumber) {
  struct Case {
    const char* key;
    std::optional<std::uint32_t> want;
  };
  const Case cases[] = {
      {"kivo/SN_1/@node/7", 7u},
      {"kivo/SN_1/@node/+7", 7u},
      {"kivo/SN_1/@node/007", 7u},
      {"kivo/SN_1/@node/4294967295", std::numeric_limits<std::uint32_t>::max()},
      {"kivo/SN_1/@node/-7", std::nullopt},
      {"kivo/SN_1/@node/", std::nullopt},
      {"kivo/SN_1/@node/+", std::nullopt},
      {"kivo/SN_1/@node/++7", std::nullopt},
      {"kivo/SN_1/@node/7x", std::nullopt},
      {"kivo/SN_1/@node/4294967296", std::nullopt},
      {"kivo/SN_1/@node/7/extra", std::nullopt},
      {"kivo/@node/7", std::nullopt},
      {"other/SN_1/@node/7", std::nullopt},
      {"kivo/SN_1/@alive/7", std::nullopt},
      {"kivo/SN_1/@alive", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_node_token_key(c.key), c.want) << c.key;
}

// With no live token the first priority is 1, not 0. Order does not matter: {3, 9, 2} gives 9 + 1
// = 10.
TEST(NodePriority, IsOneMoreThanTheHighestLiveOneAndStaysAtTheTop) {
  constexpr auto kTop = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    std::vector<std::uint32_t> live;
    std::uint32_t want;
  };
  const Case cases[] = {
      {{}, 1},
      {{1}, 2},
      {{3, 9, 2}, 10},
      {{kTop - 1}, kTop},
      {{5, kTop, 7}, kTop},  // no wrap to 0, which would rank below every older token
  };
  for (const auto& c : cases) EXPECT_EQ(next_node_priority(c.live), c.want) << "among " << c.live.size();
}

// The list is ranked as if sorted: {5, 2, 2, 9} becomes 2, 2, 5, 9, so 9 has rank 3 and both 2s
// share rank 0. A priority missing from the list also gets rank 0, not its insertion point: 2
// among {1, 3} gives 0.
TEST(TakeoverRank, IsThePositionOfTheFirstEqualPriorityInAscendingOrder) {
  struct Case {
    std::vector<std::uint32_t> live;
    std::uint32_t own;
    std::uint32_t want;
  };
  const Case cases[] = {
      {{2, 3}, 2, 0},       {{3, 2}, 3, 1}, {{1, 2, 3}, 3, 2}, {{5, 2, 2, 9}, 2, 0},
      {{5, 2, 2, 9}, 9, 3}, {{}, 4, 0},     {{1, 3}, 2, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(takeover_rank(c.live, c.own), c.want) << "own " << c.own << " among " << c.live.size();
  }
}

// Traced for link loss 3000, rank 2, jitter 17: 1000 + 3000 + 2 * 2000 + 17 = 8017. The 2000 ms
// step is larger than the highest jitter of 499, so neighbouring ranks cannot overlap: rank 0 ends
// its wait by 4499 ms, rank 1 no earlier than 6000 ms.
TEST(TakeoverWait, OneSecondPlusLinkLossPlusTwoSecondsPerRankPlusJitter) {
  EXPECT_EQ(takeover_wait(3000, 0, 0), 4000ms);
  EXPECT_EQ(takeover_wait(3000, 0, 499), 4499ms);
  EXPECT_EQ(takeover_wait(3000, 1, 0), 6000ms);
  EXPECT_EQ(takeover_wait(3000, 2, 17), 8017ms);
  EXPECT_EQ(takeover_wait(0, 0, 0), 1000ms);

  using std::chrono::system_clock;
  // The cast is needed because the tick of system_clock may be coarser than a nanosecond, and
  // chrono does not convert to a coarser integer duration implicitly.
  const auto at = [](std::int64_t seconds, std::int64_t nanos) {
    return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
        std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
  };
  // 234567000 ns past the second: 234567000 % 500 = 0; 234567499 gives 499.
  EXPECT_EQ(takeover_jitter_ms(at(1'700'000'000, 234'567'000)), 0u);
  EXPECT_EQ(takeover_jitter_ms(at(1'700'000'000, 234'567'499)), 499u);
  // 1000 % 500 = 0: the remainder is taken of nanoseconds, so a clock with microsecond ticks gives
  // no jitter.
  EXPECT_EQ(takeover_jitter_ms(at(1'700'000'000, 1'000)), 0u);
  // A time before the epoch must give a plain 0, not a negative remainder turned into a huge
  // unsigned wait.
  EXPECT_EQ(takeover_jitter_ms(at(-5, 0)), 0u);
  // The real clock gives no fixed value, so only the range is checked.
  for (int i = 0; i < 50; ++i) EXPECT_LT(takeover_jitter_ms(system_clock::now()), 500u);
}

// The serial keeps its dot on purpose, so the accept functions have to sanitise it before
// comparing. Link loss 3000 and priority 2 are the source of the waits and log lines expected
// further down. The in-progress flag is not set here; a default context already has one, and it
// starts false.
BridgeDownContext context(std::string sn = "SN.01") {
  BridgeDownContext ctx;
  ctx.serial_number = std::move(sn);
  ctx.alias = "dev";
  ctx.link_loss_ms = 3000;
  ctx.priority = 2;
  return ctx;
}

// A foreign serial is turned away without touching the flag. Accepting an event sets it, and that
// is what blocks the next event until someone clears it.
TEST(BridgeDown, AcceptsOnlyItsOwnDeviceAndOneEventAtATime) {
  ScopedCapture log(Level::Debug);
  auto ctx = context();
  EXPECT_FALSE(accept_bridge_down(ctx, "OTHER"));
  EXPECT_FALSE(accept_bridge_down(ctx, "SN.01"));  // keys carry the sanitised form
  EXPECT_FALSE(ctx.takeover_in_progress->load());

  EXPECT_TRUE(accept_bridge_down(ctx, "SN_01"));
  EXPECT_TRUE(ctx.takeover_in_progress->load());
  EXPECT_FALSE(accept_bridge_down(ctx, "SN_01"));
  EXPECT_EQ(log->count_containing(Level::Debug, kLogTarget,
                                  "Takeover already in progress, skipping duplicate bridge-down event"),
            1u);

  ctx.takeover_in_progress->store(false);  // as a finished takeover leaves it
  EXPECT_TRUE(accept_bridge_down(ctx, "SN_01"));
}

// This variant writes its warning itself on acceptance. Three calls give exactly one line even at
// Debug level, so neither the foreign serial nor the duplicate is logged.
TEST(BridgeDown, TheDisconnectOnlyWatcherWarnsOnceAndSkipsDuplicatesSilently) {
  ScopedCapture log(Level::Debug);
  auto ctx = context();
  EXPECT_FALSE(accept_bridge_down_recheck(ctx, "OTHER"));
  EXPECT_TRUE(accept_bridge_down_recheck(ctx, "SN_01"));
  EXPECT_FALSE(accept_bridge_down_recheck(ctx, "SN_01"));
  const auto lines = log->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, Level::Warn);
  EXPECT_EQ(lines[0].message, "[dev] Bridge down (sn=SN_01), re-checking after grace period");
}

// The takeover's steps, scripted and recorded.
struct ScriptedSteps {
  std::uint32_t rank = 1;
  std::uint32_t jitter = 123;
  bool new_bridge = false;
  // Three answers matter to the callers: true for a completed disconnect, false when the alias has
  // been re-bound, and an error when the disconnect failed.
  kivo::Result<bool, SdkError> disconnected = true;
  kivo::Result<kivo::Unit, SdkError> connected = kivo::Unit{};
  std::vector<std::string> calls;
  // Optional: while it is null, the sleep step skips its check of the flag.
  const BridgeDownContext* ctx = nullptr;

  // The lambdas capture this, so the ScriptedSteps object must stay in place and outlive the steps
  // it hands out.
  TakeoverSteps steps() {
    TakeoverSteps s;
    s.query_rank = [this] {
      calls.push_back("rank");
      return rank;
    };
    // Not recorded in calls, so the expected sequences show the jitter only through the length of
    // the sleep.
    s.jitter_ms = [this] { return jitter; };
    s.sleep = [this](std::chrono::milliseconds d) {
      calls.push_back("sleep " + std::to_string(d.count()));
      // The flag stays set while the thread waits.
      if (ctx && !ctx->takeover_in_progress->load()) calls.push_back("flag cleared early");
    };
    s.check_new_bridge = [this] {
      calls.push_back("check");
      return new_bridge;
    };
    s.disconnect = [this](DisconnectReason r) {
      calls.push_back(fmt::format("disconnect {}", kivo_client::to_string(r)));
      return disconnected;
    };
    s.connect = [this] {
      calls.push_back("connect");
      return connected;
    };
    return s;
  }
};

// The two branches treat failures differently. With a new bridge present, a failed disconnect ends
// the attempt, while a failed connect still reports ReconnectedViaZenoh. Without one, a failed
// disconnect is only logged at Debug and connect still runs, but a failed connect gives Failed. A
// re-bound alias stops both branches before connect.
TEST(Takeover, DecisionTree) {
  const SdkError failure = SdkError::Internal{"boom"};
  struct Case {
    const char* name;
    bool new_bridge;
    kivo::Result<bool, SdkError> disconnected;
    kivo::Result<kivo::Unit, SdkError> connected;
    TakeoverOutcome want;
    bool connects;
    Level level;
    std::string line;
  };
  const Case cases[] = {
      {"new bridge", true, true, kivo::Unit{}, TakeoverOutcome::ReconnectedViaZenoh, true, Level::Info,
       "[dev] New bridge already exists, reconnecting via Zenoh"},
      {"new bridge, connect fails silently", true, true, kivo::err(failure), TakeoverOutcome::ReconnectedViaZenoh, true,
       Level::Info, "[dev] New bridge already exists, reconnecting via Zenoh"},
      {"new bridge, alias re-bound", true, false, kivo::Unit{}, TakeoverOutcome::NotReconnected, false, Level::Info,
       "[dev] New bridge already exists, reconnecting via Zenoh"},
      {"new bridge, disconnect fails", true, kivo::err(failure), kivo::Unit{}, TakeoverOutcome::NotReconnected, false,
       Level::Error, "[dev] Failed to disconnect before bridge replacement: " + failure.to_string()},
      {"takeover", false, true, kivo::Unit{}, TakeoverOutcome::TookOver, true, Level::Info,
       "[dev] Takeover succeeded (priority=2)"},
      {"takeover after a failed disconnect", false, kivo::err(failure), kivo::Unit{}, TakeoverOutcome::TookOver, true,
       Level::Debug, "Disconnect before takeover: " + failure.to_string()},
      {"alias re-bound", false, false, kivo::Unit{}, TakeoverOutcome::Skipped, false, Level::Info,
       "[dev] Takeover skipped: alias re-bound"},
      {"takeover fails", false, true, kivo::err(failure), TakeoverOutcome::Failed, true, Level::Warn,
       "[dev] Takeover failed: " + failure.to_string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedCapture log(Level::Debug);
    auto ctx = context();
    // Accepting the event sets the flag, which the takeover is then expected to clear.
    ASSERT_TRUE(accept_bridge_down(ctx, "SN_01"));
    ScriptedSteps s;
    s.ctx = &ctx;
    s.new_bridge = c.new_bridge;
    s.disconnected = c.disconnected;
    s.connected = c.connected;
    EXPECT_EQ(bridge_down_takeover(ctx, s.steps()), c.want);
    // The wait is 1000 + 3000 + 1 * 2000 + 123 = 6123 ms. The check for a new bridge comes after
    // the sleep, so a bridge that appeared meanwhile is seen. Both branches disconnect first, with
    // the user-initiated reason.
    std::vector<std::string> want = {"rank", "sleep 6123", "check", "disconnect user initiated"};
    if (c.connects) want.push_back("connect");
    EXPECT_EQ(s.calls, want);
    EXPECT_TRUE(log->contains(Level::Info, kLogTarget, "[dev] Bridge down, priority=2, rank=1, waiting 6123ms"));
    EXPECT_TRUE(log->contains(c.level, kLogTarget, c.line));
    // Holds for each row, failures and skips included; a flag left set would block later
    // bridge-down events on this context.
    EXPECT_FALSE(ctx.takeover_in_progress->load());
    EXPECT_TRUE(accept_bridge_down(ctx, "SN_01")) << "a later event starts a new attempt";
  }
}

// The event is not accepted first and s.ctx stays null, so only the wait matters here: 1000 + 3000
// + 0 + 0 = 4000 ms.
TEST(Takeover, RankZeroWaitsTheShortestTime) {
  auto ctx = context();
  ScriptedSteps s;
  s.rank = 0;
  s.jitter = 0;
  (void)bridge_down_takeover(ctx, s.steps());
  // Entry 0 is the rank query, which has to come before the sleep because the wait depends on it.
  EXPECT_EQ(s.calls.at(1), "sleep 4000");
}

struct GraceCase {
  const char* name;
  bool alive;
  kivo::Result<bool, SdkError> disconnected;
  GraceOutcome want;
  // Whether the in-progress flag is still set when the check returns.
  bool flag_after;
  std::vector<std::string> calls;
  Level level;
  std::string line;
};

// After a disconnect the flag stays set, so repeated events are ignored; this also holds when
// disconnect returned false for a re-bound alias. If the bridge came back or the disconnect
// failed, the flag is cleared and a later event can start another check.
TEST(GraceCheck, KeepsTheFlagOnlyAfterADisconnect) {
  const SdkError failure = SdkError::Internal{"boom"};
  const GraceCase cases[] = {
      {"alive again",
       true,
       true,
       GraceOutcome::Kept,
       false,
       {"sleep 2000", "alive"},
       Level::Info,
       "[dev] @alive returned within grace period; keeping connection"},
      {"still down",
       false,
       true,
       GraceOutcome::Disconnected,
       true,
       {"sleep 2000", "alive", "disconnect heartbeat timeout"},
       Level::Warn,
       "[dev] Bridge still down, disconnecting"},
      {"still down, alias re-bound",
       false,
       false,
       GraceOutcome::Disconnected,
       true,
       {"sleep 2000", "alive", "disconnect heartbeat timeout"},
       Level::Warn,
       "[dev] Bridge still down, disconnecting"},
      {"disconnect fails",
       false,
       kivo::err(failure),
       GraceOutcome::DisconnectFailed,
       false,
       {"sleep 2000", "alive", "disconnect heartbeat timeout"},
       Level::Warn,
       "[dev] Disconnect on bridge-down failed: " + failure.to_string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedCapture log(Level::Debug);
    auto ctx = context();
    ASSERT_TRUE(accept_bridge_down_recheck(ctx, "SN_01"));
    std::vector<std::string> calls;
    GraceSteps steps;
    // These lambdas hold references to calls and c, which is fine because the check runs them
    // before the loop iteration ends.
    steps.sleep = [&](std::chrono::milliseconds d) { calls.push_back("sleep " + std::to_string(d.count())); };
    steps.check_alive = [&] {
      calls.push_back("alive");
      return c.alive;
    };
    // The reason here is a heartbeat timeout, unlike the user-initiated one of the takeover, so
    // telemetry files the close as "timeout" and not "active".
    steps.disconnect = [&](DisconnectReason r) {
      calls.push_back(fmt::format("disconnect {}", kivo_client::to_string(r)));
      return c.disconnected;
    };
    EXPECT_EQ(bridge_down_grace_check(ctx, steps), c.want);
    // The wait is a fixed 2000 ms with no rank or jitter, and disconnect is absent from the list
    // when the bridge is alive again.
    EXPECT_EQ(calls, c.calls);
    // Has to be read before the accept call at the end of the loop, since a successful accept sets
    // the flag again.
    EXPECT_EQ(ctx.takeover_in_progress->load(), c.flag_after);
    EXPECT_TRUE(log->contains(c.level, kLogTarget, c.line));
    // With the flag set, later Delete samples are ignored.
    EXPECT_EQ(accept_bridge_down_recheck(ctx, "SN_01"), !c.flag_after);
  }
}

}  // namespace
}  // namespace kivo_sdk::manager::testing
