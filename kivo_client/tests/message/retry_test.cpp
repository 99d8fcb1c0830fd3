/*
 * Checks the retry bookkeeping for sent requests: how long to wait before each resend, when to
 * give up, and which answer ends the tracking. RetryManager sends nothing itself; poll_due hands
 * back the resends and timeouts that are due at the current clock, so the caller's polling period
 * decides when they are noticed. The clock is moved by hand.
 */
#include "kivo_client/message/retry.hpp"

#include <gtest/gtest.h>

namespace kivo_client::message {
namespace {

using namespace std::chrono_literals;
namespace proto = kivo_core::proto;

struct RetryClock {
  kivo::rt::Instant t = kivo::rt::Instant{} + 1000s;
  // The returned function points at this clock, which must outlive the manager using it.
  RetryManager::NowFn fn() {
    return [this] { return t; };
  }
};

proto::WireHeader get_header(std::uint32_t session, std::uint32_t seq) {
  auto h = proto::WireHeader::make(proto::msg::kGet, session, seq, 3);
  h.payload_len = 3;
  return h;
}

// Fixed ignores n and the cap, which is 0 in its rows. Exponential doubles the base n times: 100 *
// 2^3 = 800, and n = 20 gives 10 * 2^10 = 10240. 100 * 2^9 = 51200 is cut to 5000.
TEST(RetryManager, Delays) {
  struct Case {
    RetryBackoff backoff;
    std::uint64_t max_delay_ms, base_delay_ms;
    std::uint32_t n;
    std::chrono::milliseconds expected;
  };
  const Case cases[] = {
      {RetryBackoff::Fixed, 0, 875, 0, 875ms},
      {RetryBackoff::Fixed, 0, 875, 7, 875ms},
      {RetryBackoff::Exponential, 100000, 100, 0, 100ms},
      {RetryBackoff::Exponential, 100000, 100, 3, 800ms},
      {RetryBackoff::Exponential, 100000, 10, 20, 10240ms},                   // exponent stops at 10
      {RetryBackoff::Exponential, 5000, 100, 9, 5000ms},                      // capped
      {RetryBackoff::Exponential, 7000, std::uint64_t{1} << 60, 10, 7000ms},  // overflow counts as the cap
      {static_cast<RetryBackoff>(7), 0, 50, 4, 50ms},                         // unknown tags are Fixed
  };
  for (const auto& c : cases) {
    RetryManager m(c.backoff, c.max_delay_ms, c.base_delay_ms, 3);
    EXPECT_EQ(m.delay(c.n), c.expected) << static_cast<int>(c.backoff) << " n=" << c.n;
  }
}

// Polls fall on multiples of 50 ms, so a delay of 875 is seen at 900. The next delay counts from
// that poll, not from the missed deadline: 900 + 875 = 1775 is seen at 1800, then 2700. After
// three resends one more delay passes, and the timeout at 3600 reports the time since
// registration.
TEST(RetryManager, RetransmitsThenTimesOut) {
  RetryClock clock;
  RetryManager m(RetryBackoff::Fixed, 0, 875, 3, clock.fn());
  const std::vector<std::uint8_t> payload{1, 0, 5};
  const auto start = clock.t;
  m.register_request(get_header(1, 7), payload);

  std::vector<std::uint32_t> retry_counts;
  std::vector<kivo::rt::Duration> retry_at;
  std::optional<TimeoutDue> timeout;
  for (int tick = 0; tick < 100 && !timeout; ++tick) {  // 50 ms check period
    for (auto& a : m.poll_due()) {
      if (auto* r = std::get_if<RetryDue>(&a)) {
        EXPECT_EQ(r->payload, payload);
        EXPECT_EQ(r->seq, 7u);
        EXPECT_EQ(r->session_id, 1u);
        EXPECT_EQ(r->header.flags, proto::kFlagRetransmit);
        EXPECT_EQ(r->header.seq, 7u);
        retry_counts.push_back(r->retry_count);
        retry_at.push_back(clock.t - start);
      } else {
        timeout = std::get<TimeoutDue>(a);
      }
    }
    clock.t += 50ms;
  }
  EXPECT_EQ(retry_counts, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(retry_at, (std::vector<kivo::rt::Duration>{900ms, 1800ms, 2700ms}));
  ASSERT_TRUE(timeout);
  EXPECT_EQ(timeout->seq, 7u);
  EXPECT_EQ(timeout->elapsed, 3600ms);
  // The timeout also removes the entry, so it is reported once.
  EXPECT_EQ(m.size(), 0u);
}

TEST(RetryManager, CompletesByKeyOrBySeqAlone) {
  RetryClock clock;
  RetryManager m(RetryBackoff::Fixed, 0, 875, 3, clock.fn());
  m.register_request(get_header(0, 1), {});  // HELLO-like: session 0
  m.register_request(get_header(5, 2), {});
  m.register_request(get_header(5, 3), {});
  EXPECT_TRUE(m.complete(5, 2));   // exact key
  // No entry has the key (9, 1), so the match falls back to seq 1 alone and finds the request
  // registered under session 0.
  EXPECT_TRUE(m.complete(9, 1));   // answer under another session id
  EXPECT_FALSE(m.complete(5, 2));  // already gone
  EXPECT_FALSE(m.complete(5, 4));  // never tracked
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.entries().begin()->first, (std::pair<std::uint32_t, std::uint32_t>{5, 3}));
}

}  // namespace
}  // namespace kivo_client::message
