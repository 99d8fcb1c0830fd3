#include "query.hpp"

#include <optional>
#include <random>
#include <utility>

#include "futures.hpp"
#include "kivo_client/log_targets.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_rt/select.hpp"

namespace kivo_client::bridge::query {

namespace rt = kivo::rt;
namespace zn = kivo::zenoh;

namespace {

void reply_error(const zn::Query& q, std::string_view text) { (void)q.reply_err(zn::Bytes::from_string(text)); }

// The GET task of one query, a job of the runtime's blocking pool: a slow
// device holds no worker, and the answer leaves from the thread the device
// answered on, without waiting for a worker to wake up. The query is released
// (which ends it for the asking side) as soon as it is answered.
void serve_get(zn::Query q, const std::string& path, const SharedDevice& device,
               const ShutdownSignal::Receiver& shutdown) {
  std::optional<ClientDevice::Bytes> value;
  try {
    auto got = device->get(path);
    if (got.ok()) value = std::move(got).value();
  } catch (...) {
    // A GET that ended abnormally is a failed one.
  }
  if (shutdown.borrow() != 0) return reply_error(q, kDisconnected);
  if (!value) return reply_error(q, kRequestFailed);
  (void)q.reply(q.key_expr().as_str(), zn::Bytes(std::move(*value)));
}

// The checks of one query, in order; the first that applies answers it.
void handle_query(BridgeState& state, BridgeQuery item, const SharedDevice& device,
                  const ShutdownSignal::Receiver& shutdown, std::vector<rt::JoinHandle<void>>& in_flight) {
  const zn::Query& q = item.query;
  const std::string& key = q.key_expr().as_str();
  if (key.find('*') != std::string::npos) return reply_error(q, kExactPathOnly);
  if (!key.starts_with(state.prefix)) return;  // not ours: no reply
  const std::string rest = key.substr(state.prefix.size());
  if (rest == "@capability") {
    auto page = parse_capability_query(state.pages, q.parameters());
    if (!page) return reply_error(q, kUnsupportedCapabilityQuery);
    (void)q.reply(key, std::move(*page));
    return;
  }
  const auto found = state.paths.find(rest);
  if (found == state.paths.end()) return reply_error(q, kUnknownResource);
  if (q.payload()) return reply_error(q, kDirectOnly);
  if (!found->second.can_get()) return reply_error(q, kNotReadable);
  if (rt::Clock::now() - item.received_at > kMaxQueryAge) return reply_error(q, kBusy);
  in_flight.push_back(rt::spawn_blocking([q = std::move(item.query), path = found->second.path, device,
                                          shutdown]() mutable { serve_get(std::move(q), path, device, shutdown); }));
}

// Answers whatever a closed queue still holds.
template <class Rx, class Take>
void drain(Rx& rx, Take take) {
  for (;;) {
    auto item = rx.try_recv();
    if (!item.ok()) return;
    reply_error(take(std::move(item).value()), kDisconnected);
  }
}

}  // namespace

std::size_t SeededHash::operator()(std::string_view text) const noexcept {
  static const std::uint64_t seed = [] {
    std::random_device device;
    return (std::uint64_t{device()} << 32) ^ device();
  }();
  // FNV-1a from a seeded start, finished with a multiply-xorshift mix.
  std::uint64_t h = 0xcbf29ce484222325ULL ^ seed;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return static_cast<std::size_t>(h);
}

void on_query(const QuerySender& own, const RejectSender& reject, const zn::Query& q) {
  auto offered = own.try_send(BridgeQuery{q, rt::Clock::now()});
  if (offered.ok()) return;
  auto refused = reject.try_send(std::move(offered).error().value.query);
  if (refused.ok()) return;
  KIVO_DEBUG(log_target::kBridgeQuery, "Bridge query overload: rejection queue full or closed");
}

rt::Task<void> run(BridgeState state, SharedDevice device, ShutdownSignal::Receiver shutdown) {
  std::vector<rt::JoinHandle<void>> in_flight;
  // A queue whose senders are all gone (its queryable withdrawn under us) is no longer waited on.
  bool rejected_open = true, capability_open = true, gets_open = true;
  for (;;) {
    if (shutdown.borrow() != 0) break;
    // The GETs that ended meanwhile leave the list here. A GET's end wakes
    // this task only while the list is full and holds back the next GET.
    for (auto it = in_flight.begin(); it != in_flight.end();) {
      if (!it->is_finished()) {
        ++it;
        continue;
      }
      auto outcome = co_await *it;  // finished: no wait
      if (!outcome.ok()) KIVO_WARN(log_target::kBridgeQuery, "Bridge GET task failed: {}", outcome.error().message);
      it = in_flight.erase(it);
    }
    const bool full = in_flight.size() >= kMaxGetsInFlight;
    auto changed = shutdown.changed();
    auto finished = detail::FirstFinished<void>(in_flight);
    auto rejected = state.rejected.recv();
    auto capability = state.capability.recv();
    auto gets = state.gets.recv();
    auto event = co_await rt::select(changed, detail::when(full, finished), detail::when(rejected_open, rejected),
                                     detail::when(capability_open, capability), detail::when(gets_open && !full, gets));
    if (event.index() == 0) break;
    if (event.index() == 1) {
      auto [index, outcome] = std::get<1>(std::move(event));
      in_flight.erase(in_flight.begin() + static_cast<std::ptrdiff_t>(index));
      if (!outcome.ok()) KIVO_WARN(log_target::kBridgeQuery, "Bridge GET task failed: {}", outcome.error().message);
      continue;
    }
    if (event.index() == 2) {
      auto q = std::get<2>(std::move(event));
      if (q) reply_error(*q, kBusy);
      else rejected_open = false;
      continue;
    }
    auto item = event.index() == 3 ? std::get<3>(std::move(event)) : std::get<4>(std::move(event));
    if (item) handle_query(state, std::move(*item), device, shutdown, in_flight);
    else if (event.index() == 3) capability_open = false;
    else gets_open = false;
  }

  // Stop: no further query arrives, every queued one is told the bridge is gone.
  state.queryables.clear();
  state.gets.close();
  state.capability.close();
  state.rejected.close();
  drain(state.gets, [](BridgeQuery b) { return std::move(b.query); });
  drain(state.capability, [](BridgeQuery b) { return std::move(b.query); });
  drain(state.rejected, [](zn::Query q) { return q; });
  while (!in_flight.empty()) {
    auto handle = std::move(in_flight.front());
    in_flight.erase(in_flight.begin());
    auto outcome = co_await handle;
    if (!outcome.ok()) KIVO_WARN(log_target::kBridgeQuery, "Bridge GET shutdown: {}", outcome.error().message);
  }
}

}  // namespace kivo_client::bridge::query
