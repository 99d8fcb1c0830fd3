/*
 * Queries a device over a Zenoh session, with retries, and returns the payloads or an error. Each
 * attempt issues a get whose callbacks feed a channel, which the coroutine reads until it has its
 * answer, the get ends or a deadline passes. Silence and timeouts lead to another attempt, whereas
 * an error reply or a get that cannot be sent ends the query. Capability negotiation repeats whole
 * queries until its own deadline, while a put is issued once.
 */
#include "kivo_client/zenoh/proxy.hpp"

#include <fmt/format.h>

#include <utility>

#include "kivo_client/device/session.hpp"
#include "kivo_client/log_targets.hpp"
#include "kivo_client/zenoh/keys.hpp"
#include "kivo_core/text/utf8.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_rt/mpsc.hpp"

namespace kivo_client {

namespace rt = kivo::rt;
namespace zn = kivo::zenoh;

ZenohProxy ZenohProxy::make(std::shared_ptr<zn::Session> session, std::string_view sn) {
  ZenohProxy p;
  // Only dots are replaced here; other unsafe characters are handled when a key is built from this
  // value.
  p.sn_key = replace_dots_with_underscores(sn);
  p.session = std::move(session);
  return p;
}

// The retry manager's delay serves as the time limit of attempt n; the query loops do not sleep
// between attempts.
rt::Duration ZenohProxy::attempt_limit(std::uint32_t n) const noexcept {
  return message::RetryManager(backoff, max_delay_ms, base_delay_ms, max_retries).delay(n);
}

namespace zenoh_proxy {

namespace {

// One reply of a get, or its end (nothing).
using ReplyEvent = std::optional<zn::Reply>;

// Beyond the layer's own limit, a get that never ends is given up after this.
constexpr auto kEndMargin = std::chrono::seconds(2);

std::string text_of(const zn::Bytes& b) { return kivo_core::text::utf8_lossy(b.span()); }

// Sends one get whose replies and end arrive on the returned channel.
kivo::Result<rt::mpsc::Receiver<ReplyEvent>, ZenohError> send_get(const ZenohProxy& proxy, const std::string& selector,
                                                                  rt::Duration limit,
                                                                  const std::optional<Bytes>& payload) {
  if (!proxy.session) return kivo::err(ZenohError::Query{"no session"});
  auto replies = rt::mpsc::unbounded_channel<ReplyEvent>();
  auto tx = std::move(replies.first);  // captured below: a named variable, not a binding
  auto rx = std::move(replies.second);
  zn::GetOptions options;
  // The cast cuts off fractions, so a limit of 1500.7 ms becomes 1500 ms.
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  if (payload) options.payload = zn::Bytes(*payload);
  // Each callback owns a copy of the sender, so it can run after this function has returned. The
  // send result is ignored because the receiver may be gone once an attempt has been abandoned.
  auto on_reply = [tx](const zn::Reply& r) { (void)tx.send(ReplyEvent(r)); };
  auto on_done = [tx] { (void)tx.send(ReplyEvent()); };
  auto sent = proxy.session->get(selector, std::move(on_reply), std::move(on_done), std::move(options));
  KIVO_TRY(std::move(sent).map_err([](const auto& e) { return ZenohError::Query{e.message}; }));
  return rx;
}

// The next event of a get; the end when the get outlives its limit by the margin.
rt::Task<ReplyEvent> next_event(rt::mpsc::Receiver<ReplyEvent>* rx, rt::Instant give_up) {
  // The limit is a point in time, not a duration, so repeated calls with the same value share one
  // budget.
  auto recv = rt::timeout_at(give_up, rx->recv());
  auto got = co_await recv;
  // A passed deadline, a closed channel and the end marker all become the same empty event, so
  // callers handle a single "no more replies" case.
  if (!got.ok()) co_return ReplyEvent();
  auto item = std::move(got).value();
  if (!item) co_return ReplyEvent();
  co_return std::move(*item);
}

void log_attempt(const ZenohProxy& proxy, const std::string& op, const std::string& selector, std::uint32_t n) {
  // The first attempt is not logged. With three retries, n = 1 is reported as attempt 2 of 4.
  if (n == 0) return;
  KIVO_DEBUG(log_target::kZenohProxy, "Zenoh {} '{}' attempt {} of {} (previous: no reply)", op, selector, n + 1,
             proxy.max_retries + 1);
}

}  // namespace

// A timeout arrives as an error reply and is told apart from a real one only by this exact payload
// text.
bool reply_is_timeout(const zn::Reply& reply) { return !reply.is_ok() && reply.err().payload.to_string() == "Timeout"; }

rt::Task<kivo::Result<Bytes, ZenohError>> query(ZenohProxy proxy, std::string op, std::string selector,
                                                std::optional<Bytes> payload) {
  // The bound is inclusive: three retries mean up to four gets, and zero retries still means one.
  for (std::uint32_t n = 0; n <= proxy.max_retries; ++n) {
    log_attempt(proxy, op, selector, n);
    const auto limit = proxy.attempt_limit(n);
    // Every attempt gets its own channel, so a late reply to an earlier get cannot be taken for an
    // answer to this one.
    auto rx = KIVO_CO_TRY(send_get(proxy, selector, limit, payload));
    auto first = next_event(&rx, rt::Clock::now() + limit + kEndMargin);
    auto event = co_await std::move(first);
    if (!event || reply_is_timeout(*event)) continue;
    // An error reply is still an answer from the other side, so it is returned instead of retried.
    if (!event->is_ok()) {
      co_return kivo::err(ZenohError::Query{fmt::format("{} error: {}", op, text_of(event->err().payload))});
    }
    co_return event->ok().payload.to_vector();
  }
  co_return kivo::err(ZenohError::NoReply{});
}

rt::Task<kivo::Result<std::vector<Bytes>, ZenohError>> query_paged(ZenohProxy proxy,
                                                                   std::optional<std::string> parameters) {
  const std::string op = "capability reply";
  const std::string selector =
      parameters ? zenoh_keys::capability_selector(proxy.sn_key, *parameters) : zenoh_keys::capability(proxy.sn_key);
  for (std::uint32_t n = 0; n <= proxy.max_retries; ++n) {
    log_attempt(proxy, op, selector, n);
    const auto limit = proxy.attempt_limit(n);
    auto rx = KIVO_CO_TRY(send_get(proxy, selector, limit, std::nullopt));
    // One deadline covers all pages of the attempt: a 500 ms limit allows 2.5 s in total, however
    // many pages arrive.
    const auto give_up = rt::Clock::now() + limit + kEndMargin;
    std::vector<Bytes> pages;
    bool truncated = false;
    for (;;) {
      auto next = next_event(&rx, give_up);
      auto event = co_await std::move(next);
      if (!event) break;
      // After a timeout further pages may be missing, so the set is marked incomplete and dropped
      // as a whole. The next attempt starts with an empty list, which also prevents duplicate
      // pages.
      if (reply_is_timeout(*event)) {
        truncated = true;
        break;
      }
      // An error reply fails the whole call, even when pages have already been collected.
      if (!event->is_ok()) {
        co_return kivo::err(ZenohError::Query{fmt::format("{} error: {}", op, text_of(event->err().payload))});
      }
      pages.push_back(event->ok().payload.to_vector());
    }
    if (truncated) {
      KIVO_DEBUG(log_target::kZenohProxy,
                 "Zenoh {} '{}' truncated by per-attempt timeout after {} page(s); discarding and retrying", op,
                 selector, pages.size());
      continue;
    }
    // A get that ends without any page counts as no reply and uses up an attempt.
    if (!pages.empty()) co_return pages;
  }
  co_return kivo::err(ZenohError::NoReply{});
}

// The deadline is checked only after both queries of a round have failed. At least one full round
// therefore runs even if it has already passed, and a round in progress is not cut short.
rt::Task<kivo::Result<std::vector<Bytes>, std::string>> capability(ZenohProxy proxy, rt::Instant deadline,
                                                                   rt::Duration pause) {
  for (std::uint64_t attempt = 1;; ++attempt) {
    auto summary_query = query_paged(proxy, std::string("kind=summary"));
    auto summary = co_await std::move(summary_query);
    if (summary.ok()) co_return std::move(summary).value();
    // Any failure of the summary query leads here, including an error reply, so a responder that
    // rejects the parameter can still answer the plain form.
    auto plain_query = query_paged(proxy, std::nullopt);
    auto plain = co_await std::move(plain_query);
    if (plain.ok()) co_return std::move(plain).value();
    std::string text = fmt::format("summary failed: {}; no-param fallback failed: {}", summary.error().to_string(),
                                   plain.error().to_string());
    if (rt::Clock::now() < deadline) {
      KIVO_DEBUG(log_target::kZenohProxy, "Zenoh capability attempt {} failed: {}", attempt, text);
      co_await rt::sleep(pause);
      continue;
    }
    KIVO_DEBUG(log_target::kZenohProxy, "Zenoh capability negotiation gave up after {} attempt(s)", attempt);
    co_return kivo::err(std::move(text));
  }
}

rt::Task<kivo::Result<Bytes, ZenohError>> capability_page(ZenohProxy proxy, std::string kind, std::uint8_t index) {
  // The selector must be built first, because the proxy it reads is moved away in the next
  // statement.
  auto selector = zenoh_keys::capability_page_selector(proxy.sn_key, kind, index);
  auto q = query(std::move(proxy), "capability page", std::move(selector), std::nullopt);
  auto r = co_await std::move(q);
  co_return r;
}

rt::Task<kivo::Result<kivo::Unit, ZenohError>> put(ZenohProxy proxy, std::string path, Bytes payload) {
  if (!proxy.session) co_return kivo::err(ZenohError::Put{"no session"});
  // There is no retry here; the result says only whether the session accepted the put.
  auto r = proxy.session->put(zenoh_keys::resource(proxy.sn_key, path), zn::Bytes(std::move(payload)));
  KIVO_CO_TRY(std::move(r).map_err([](const auto& e) { return ZenohError::Put{e.message}; }));
  co_return kivo::Unit{};
}

}  // namespace zenoh_proxy

}  // namespace kivo_client
