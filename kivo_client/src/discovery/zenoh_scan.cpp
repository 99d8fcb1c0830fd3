// The Zenoh scans: the liveliness scan of the device keys, and the guard that
// runs a scan on a thread of its own with a time limit.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kivo_client/capability/map.hpp"
#include "kivo_client/discovery/zenoh_scan.hpp"
#include "kivo_client/log_targets.hpp"
#include "kivo_client/zenoh/keys.hpp"
#include "kivo_client/zenoh/proxy.hpp"
#include "kivo_client/zenoh/session.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_rt/mpsc.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_rt/time.hpp"
#include "kivo_zenoh/session.hpp"
#include "log_text.hpp"
#include "runtimes/own_runtime.hpp"

namespace kivo_client {
namespace {

namespace rt = kivo::rt;
namespace zn = kivo::zenoh;

}  // namespace

namespace discovery {

// ---- Zenoh, guarded ----------------------------------------------------------------

namespace {

std::atomic<bool> g_zenoh_in_flight{false};

std::mutex g_hooks_mutex;
ZenohScanHooks& hooks() {
  // Never destroyed: the process's worker threads may still use it while it exits.
  static auto* h = new ZenohScanHooks();
  return *h;
}
ZenohScanHooks current_hooks() {
  std::lock_guard lock(g_hooks_mutex);
  return hooks();
}

// What a scan thread hands to the side waiting for it.
template <class T>
struct ScanSlot {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::vector<T>> value;
};

// Scan threads whose waiting side gave up on them. Each is joined once it has
// ended, by a later scan or at the latest when the process exits, so that no
// scan thread still runs while the process's static objects are destroyed.
class AbandonedScans {
 public:
  static AbandonedScans& get() {
    static auto* scans = new AbandonedScans();  // never destroyed: the exit handler uses it
    return *scans;
  }

  void add(std::thread thread, std::function<bool()> ended) {
    std::lock_guard lock(m_);
    threads_.push_back({std::move(thread), std::move(ended)});
    // Registered at the first abandonment, after everything the scan has set
    // up so far: exit handlers run before the destructors of static objects
    // made before their registration.
    if (!exit_handler_) exit_handler_ = std::atexit([] { get().join_all(); }) == 0;
  }

  // Joins the threads that have ended.
  void reap() {
    std::vector<Entry> ended;
    {
      std::lock_guard lock(m_);
      auto it = std::stable_partition(threads_.begin(), threads_.end(), [](const Entry& e) { return !e.ended(); });
      std::move(it, threads_.end(), std::back_inserter(ended));
      threads_.erase(it, threads_.end());
    }
    for (auto& e : ended) e.thread.join();
  }

  // At exit: waits for every abandoned thread to end, each at most one scan
  // limit; one that is still wedged then is left to the process's end.
  void join_all() {
    std::vector<Entry> all;
    {
      std::lock_guard lock(m_);
      all.swap(threads_);
    }
    for (auto& e : all) {
      const auto give_up = std::chrono::steady_clock::now() + kZenohScanLimit;
      while (!e.ended() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (e.ended()) {
        e.thread.join();
      } else {
        e.thread.detach();
      }
    }
  }

 private:
  struct Entry {
    std::thread thread;
    std::function<bool()> ended;
  };
  std::mutex m_;
  std::vector<Entry> threads_;
  bool exit_handler_ = false;
};

// Runs `work` on a thread of its own under the in-flight flag and waits for
// its list at most `limit`. A thread that answers in time is joined before
// this returns; one that does not is left running and joined once it ends.
template <class T>
std::vector<T> run_guarded(std::function<std::vector<T>()> work, std::chrono::milliseconds limit) {
  if (g_zenoh_in_flight.exchange(true)) {
    KIVO_WARN(log_target::kDiscovery,
              "zenoh scan skipped: a previous scan thread is still in flight (possibly wedged)");
    return {};
  }
  AbandonedScans::get().reap();
  auto slot = std::make_shared<ScanSlot<T>>();
  std::thread thread;
  try {
    thread = std::thread([slot, work = std::move(work)]() mutable {
      std::optional<std::vector<T>> result;
      try {
        result = work();
      } catch (...) {
      }
      work = nullptr;  // what the scan holds goes before the waiting side is told
      g_zenoh_in_flight.store(false);
      std::lock_guard lock(slot->m);
      slot->value = std::move(result);
      slot->done = true;
      slot->cv.notify_all();
    });
  } catch (const std::system_error&) {
    g_zenoh_in_flight.store(false);
    KIVO_WARN(log_target::kDiscovery, "zenoh scan thread ended without a result (panicked?)");
    return {};
  }

  std::unique_lock lock(slot->m);
  if (!slot->cv.wait_for(lock, limit, [&] { return slot->done; })) {
    lock.unlock();
    KIVO_WARN(log_target::kDiscovery,
              "zenoh scan hard-timeout after {}; abandoning wedged thread, no zenoh devices this round",
              format_duration(limit));
    AbandonedScans::get().add(std::move(thread), [slot] {
      std::lock_guard l(slot->m);
      return slot->done;
    });
    return {};
  }
  lock.unlock();
  thread.join();  // it has handed its list over and only ends now
  if (!slot->value) {
    KIVO_WARN(log_target::kDiscovery, "zenoh scan thread ended without a result (panicked?)");
    return {};
  }
  return std::move(*slot->value);
}

}  // namespace

void set_zenoh_scan_hooks(ZenohScanHooks h) {
  std::lock_guard lock(g_hooks_mutex);
  hooks() = std::move(h);
}

// ---- Zenoh liveliness scans -----------------------------------------------------------

namespace {

// One reply of the liveliness get, or its end (nothing).
using AliveEvent = std::optional<zn::Reply>;

// Sends the liveliness get of every alive key; its replies and its end arrive on
// the returned channel.
kivo::Result<rt::mpsc::Receiver<AliveEvent>, std::string> send_alive_get(const zn::Session& session) {
  auto channel = rt::mpsc::unbounded_channel<AliveEvent>();
  auto tx = std::move(channel.first);
  auto on_reply = [tx](const zn::Reply& r) { (void)tx.send(AliveEvent(r)); };
  auto on_done = [tx] { (void)tx.send(AliveEvent()); };
  auto sent = session.liveliness().get(zenoh_keys::kAliveSelector, std::move(on_reply), std::move(on_done),
                                       zn::LivelinessGetOptions{kAliveQueryLimit});
  KIVO_TRY(std::move(sent).map_err([](const auto& e) { return e.message; }));
  return std::move(channel.second);
}

// The key segments of the alive tokens that the session sees, in reply order,
// or the layer's error when the get cannot be sent.
rt::Task<kivo::Result<std::vector<std::string>, std::string>> alive_segments(std::shared_ptr<zn::Session> session) {
  auto rx = KIVO_CO_TRY(send_alive_get(*session));
  // The layer ends the get at its limit; a get that outlives it by the margin is given up.
  const auto give_up = rt::Clock::now() + kAliveQueryLimit + std::chrono::seconds(2);
  std::vector<std::string> segments;
  for (;;) {
    auto next = rt::timeout_at(give_up, rx.recv());
    auto got = co_await next;
    if (!got.ok()) break;  // given up
    auto event = std::move(got).value();
    if (!event || !*event) break;  // the end of the get
    const zn::Reply& reply = **event;
    if (!reply.is_ok()) continue;  // the time-out reply, or an error of another node
    auto segment = zenoh_keys::parse_alive_key(reply.ok().key_expr.as_str());
    if (segment) segments.push_back(std::move(*segment));
  }
  co_return segments;
}

// The serial number of the device's capability summary; nothing when it is not
// answered, does not parse or carries none.
rt::Task<std::optional<std::string>> summary_serial(std::shared_ptr<zn::Session> session, std::string segment) {
  ZenohProxy proxy = ZenohProxy::make(std::move(session), segment);
  proxy.backoff = RetryBackoff::Fixed;
  proxy.base_delay_ms = static_cast<std::uint64_t>(kSummaryAttemptLimit.count());
  proxy.max_retries = 0;
  // One round (the summary, then the plain key); no retry after it.
  auto asking = zenoh_proxy::capability(proxy, rt::Clock::now(), rt::Duration::zero());
  auto asked = co_await std::move(asking);
  if (!asked.ok()) co_return std::nullopt;
  std::vector<zn::Bytes> pages;
  for (auto& p : asked.value()) pages.emplace_back(std::move(p));
  auto summary = capability::merge_capability_pages(pages);
  if (!summary.ok() || summary.value().serial_number.empty()) co_return std::nullopt;
  co_return std::move(summary.value().serial_number);
}

rt::Task<std::vector<ScannedDevice>> manager_scan_task() {
  auto opening = open_zenoh_session();
  auto opened = co_await std::move(opening);
  if (!opened.ok()) {
    KIVO_DEBUG(log_target::kManager, "Zenoh scan session unavailable: {}", opened.error().to_string());
    co_return std::vector<ScannedDevice>{};
  }
  auto session = std::move(opened).value();
  auto querying = alive_segments(session);
  auto queried = co_await std::move(querying);
  if (!queried.ok()) {
    KIVO_WARN(log_target::kManager, "Zenoh liveliness query failed: {}", queried.error());
    co_return std::vector<ScannedDevice>{};
  }
  std::vector<std::pair<std::string, std::string>> found;  // serial number, key segment
  for (const auto& segment : queried.value()) {
    auto asking = summary_serial(session, segment);
    auto serial = co_await std::move(asking);
    found.emplace_back(serial.value_or(segment), segment);
  }
  std::vector<ScannedDevice> out;
  for (auto& [serial, segment] : found) {
    KIVO_DEBUG(log_target::kManager, "Zenoh scan: found device {} (key: {})", serial, segment);
    ScannedDevice d;
    d.serial_number = std::move(serial);
    d.address = fmt::format("zenoh://{}", segment);
    d.model = model_code::kUnknown;
    d.transport = TransportKind::Zenoh;
    out.push_back(std::move(d));
  }
  KIVO_INFO(log_target::kManager, "Zenoh scan: found {} device(s)", out.size());
  co_return out;
}

}  // namespace

rt::Task<std::vector<DiscoveredDevice>> zenoh_liveliness_scan() {
  auto opening = open_zenoh_session();
  auto opened = co_await std::move(opening);
  if (!opened.ok()) {
    KIVO_DEBUG(log_target::kDiscovery, "scan_zenoh: zenoh session unavailable: {}", opened.error().to_string());
    co_return std::vector<DiscoveredDevice>{};
  }
  auto querying = alive_segments(std::move(opened).value());
  auto queried = co_await std::move(querying);
  if (!queried.ok()) {
    KIVO_WARN(log_target::kDiscovery, "scan_zenoh: liveliness get failed: {}", queried.error());
    co_return std::vector<DiscoveredDevice>{};
  }
  std::vector<DiscoveredDevice> out;
  for (const auto& segment : queried.value()) out.push_back(DiscoveredDevice::zenoh_by_liveliness(segment));
  co_return out;
}

namespace {

// `scan` run on a runtime of its own with one worker; nothing when the
// runtime cannot be built (logged at warning level on `target`, `line`
// followed by the error) or the scan does not finish.
template <class T>
std::vector<T> on_own_runtime(rt::Task<std::vector<T>> scan, std::string_view target, std::string_view line) {
  auto done = detail::block_on_own_runtime(std::move(scan), {.worker_threads = 1});
  if (done.ok()) return std::move(done).value();
  if (done.error().kind == detail::OwnRuntimeError::Kind::Build)
    KIVO_WARN(target, "{}: {}", line, done.error().message);
  return {};
}

}  // namespace

std::vector<DiscoveredDevice> scan_zenoh() {
  return on_own_runtime(zenoh_liveliness_scan(), log_target::kDiscovery, "scan_zenoh: failed to build runtime");
}

std::vector<ScannedDevice> manager_zenoh_scan() {
  return on_own_runtime(manager_scan_task(), log_target::kManager, "Failed to create runtime for Zenoh scan");
}

std::vector<ScannedDevice> scan_zenoh_guarded() {
  auto h = current_hooks();
  std::function<std::vector<ScannedDevice>()> work =
      h.manager_scan ? h.manager_scan : std::function<std::vector<ScannedDevice>()>(&manager_zenoh_scan);
  return run_guarded<ScannedDevice>(std::move(work), h.limit);
}

std::vector<DiscoveredDevice> scan_zenoh_guarded_for_discovery() {
  auto h = current_hooks();
  std::function<std::vector<DiscoveredDevice>()> work =
      h.discovery_scan ? h.discovery_scan : std::function<std::vector<DiscoveredDevice>()>(&scan_zenoh);
  return run_guarded<DiscoveredDevice>(std::move(work), h.limit);
}

}  // namespace discovery
}  // namespace kivo_client
