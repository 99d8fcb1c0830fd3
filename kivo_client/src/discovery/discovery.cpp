#include "kivo_client/discovery/discovery.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "log_text.hpp"
#include "kivo_client/capability/map.hpp"
#include "kivo_client/device/session.hpp"
#include "kivo_client/runtimes/runtimes.hpp"
#include "kivo_client/transport/udp.hpp"
#include "kivo_client/utf8_lossy.hpp"
#include "kivo_client/zenoh/keys.hpp"
#include "kivo_client/zenoh/proxy.hpp"
#include "kivo_client/zenoh/session.hpp"
#include "kivo_core/protocol/bodies.hpp"
#include "kivo_core/protocol/frame.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_rt/mpsc.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_rt/time.hpp"
#include "kivo_zenoh/zenoh.hpp"

namespace kivo_client {
namespace {

constexpr std::string_view kTarget = "kivo_client::discovery";
namespace proto = kivo_core::proto;
namespace rt = kivo::rt;
namespace zn = kivo::zenoh;

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto pos = s.find(sep, start);
    parts.push_back(s.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) return parts;
    start = pos + 1;
  }
}

}  // namespace

ScannedDevice ScannedDevice::from(const DiscoveredDevice& d) {
  ScannedDevice s;
  s.serial_number = d.serial_number.value_or("");
  s.address = d.address;
  switch (d.kind) {
    case TransportKind::Udp:
    case TransportKind::Zenoh:
      s.ip = d.address;
      break;
    case TransportKind::NativeHand:
      break;
    default:
      s.port = d.address;
      break;
  }
  s.local_ip = d.local_ip;
  s.model = model_code_from(d.model);
  s.transport = d.kind;
  return s;
}

std::optional<DiscoverReply> parse_discover_response(std::span<const std::uint8_t> frame) {
  auto decoded = proto::WireFrame::decode(frame);
  if (!decoded.ok() || decoded->header.msg_type != proto::msg::kDiscoverResp) return std::nullopt;
  const auto payload = decoded->payload();
  const auto status = proto::parse_status_prefix(payload);
  if (!status || status->status != 0) return std::nullopt;
  auto body = proto::decode_response_body<proto::DiscoverRespBody>(payload);
  if (!body.ok()) return std::nullopt;
  DiscoverReply r;
  std::string sn = utf8_lossy(body->serial_number);
  while (!sn.empty() && sn.back() == '\0') sn.pop_back();
  r.serial_number = std::move(sn);
  r.address = kivo_core::format_ipv4_endpoint(*body);
  r.model = body->model;
  r.fw_major = body->fw_version.major;
  r.fw_minor = body->fw_version.minor;
  r.fw_patch = body->fw_version.patch;
  return r;
}

bool same_subnet(const std::string& a, const std::string& b) {
  const auto pa = split(a, '.');
  const auto pb = split(b, '.');
  if (pa.size() != 4 || pb.size() != 4) return false;
  return pa[0] == pb[0] && pa[1] == pb[1] && pa[2] == pb[2];
}

namespace discovery {

// ---- UDP --------------------------------------------------------------------------

std::vector<NetworkInterface> local_interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    KIVO_WARN(kTarget, "Failed to get network interfaces: {}", std::strerror(errno));
    return {};
  }
  std::vector<NetworkInterface> out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    const std::uint32_t host = ntohl(sin->sin_addr.s_addr);
    if ((host >> 24) == 127) continue;
    out.push_back({a->ifa_name, fmt::format("{}.{}.{}.{}", host >> 24, (host >> 16) & 0xFF, (host >> 8) & 0xFF,
                                            host & 0xFF)});
  }
  ::freeifaddrs(list);
  if (out.empty()) {
    KIVO_DEBUG(kTarget, "No local interfaces found");
  } else if (kivo::log::enabled(kivo::log::Level::Debug)) {
    std::vector<std::string> texts;
    for (const auto& i : out) texts.push_back(fmt::format("NetworkInterface {{ name: \"{}\", ip: {} }}", i.name, i.ip));
    KIVO_DEBUG(kTarget, "Found local interfaces: [{}]", fmt::join(texts, ", "));
  }
  return out;
}

DiscoveredDevice classify_udp_reply(const DiscoverReply& reply, const std::string& sender,
                                    const std::string& local_ip) {
  const std::string address = reply.address.value_or(sender);
  const auto colon = address.rfind(':');
  const bool zenoh_port = colon != std::string::npos && address.substr(colon + 1) == std::to_string(kZenohPort);
  const bool old_firmware = reply.fw_major < 2 || (reply.fw_major == 2 && reply.fw_minor < 7);
  DiscoveredDevice d;
  if (reply.model != model_code::kGlove && old_firmware && zenoh_port) {
    KIVO_DEBUG(kTarget, "UDP scan: found ZENOH device at {} - SN: {} (local_ip: {})", address, reply.serial_number,
               local_ip);
    d = DiscoveredDevice::zenoh_by_udp(address, reply.serial_number, local_ip);
  } else {
    KIVO_DEBUG(kTarget, "UDP scan: found device at {} - SN: {} (local_ip: {})", address, reply.serial_number,
               local_ip);
    d = DiscoveredDevice::udp(address, local_ip);
    d.serial_number = reply.serial_number;
  }
  d.model = model_code_from(reply.model);
  return d;
}

void fold_udp_round(std::vector<DiscoveredDevice>& list, std::vector<DiscoveredDevice> round) {
  for (auto& entry : round) {
    DiscoveredDevice* existing = nullptr;
    if (entry.serial_number) {
      for (auto& old : list) {
        if (old.serial_number == entry.serial_number) {
          existing = &old;
          break;
        }
      }
    }
    if (!existing) {
      list.push_back(std::move(entry));
      continue;
    }
    const auto colon = entry.address.find(':');
    if (colon == std::string::npos) continue;
    const std::string host = entry.address.substr(0, colon);
    const bool new_same = entry.local_ip && same_subnet(*entry.local_ip, host);
    const bool old_same = existing->local_ip && same_subnet(*existing->local_ip, host);
    if (new_same && !old_same) {
      KIVO_DEBUG(kTarget, "Replacing device {} local_addr: {} -> {} (same subnet preferred)",
                 entry.serial_number.value_or("unknown"), debug_option(existing->local_ip),
                 debug_option(entry.local_ip));
      *existing = std::move(entry);
    }
  }
}

std::vector<DiscoveredDevice> scan_udp() {
  std::vector<DiscoveredDevice> all;
  for (const auto& iface : local_interfaces()) {
    KIVO_DEBUG(kTarget, "Broadcast from {} ({})", iface.name, iface.ip);
    auto replies = transport::udp::broadcast_discover(iface.ip, "255.255.255.255", kDiscoveryPort,
                                                      std::chrono::milliseconds(400));
    if (!replies.ok()) continue;
    std::vector<DiscoveredDevice> round;
    for (const auto& r : *replies) {
      auto reply = parse_discover_response(r.data);
      if (!reply) continue;
      round.push_back(classify_udp_reply(*reply, r.from.to_string(), iface.ip));
    }
    KIVO_DEBUG(kTarget, "UDP scan: found {} devices", round.size());
    fold_udp_round(all, std::move(round));
  }
  return all;
}

// ---- Zenoh, guarded ----------------------------------------------------------------

namespace {

std::atomic<bool> g_zenoh_in_flight{false};

std::mutex g_hooks_mutex;
ZenohScanHooks& hooks() {
  static ZenohScanHooks h;
  return h;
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
    KIVO_WARN(kTarget, "zenoh scan skipped: a previous scan thread is still in flight (possibly wedged)");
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
    KIVO_WARN(kTarget, "zenoh scan thread ended without a result (panicked?)");
    return {};
  }

  std::unique_lock lock(slot->m);
  if (!slot->cv.wait_for(lock, limit, [&] { return slot->done; })) {
    lock.unlock();
    KIVO_WARN(kTarget, "zenoh scan hard-timeout after {}; abandoning wedged thread, no zenoh devices this round",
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
    KIVO_WARN(kTarget, "zenoh scan thread ended without a result (panicked?)");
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

constexpr std::string_view kManagerTarget = "kivo_client::manager";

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
  if (!sent.ok()) return kivo::err(sent.error().message);
  return std::move(channel.second);
}

// The key segments of the alive tokens that the session sees, in reply order,
// or the layer's error when the get cannot be sent.
rt::Task<kivo::Result<std::vector<std::string>, std::string>> alive_segments(std::shared_ptr<zn::Session> session) {
  auto sent = send_alive_get(*session);
  if (!sent.ok()) co_return kivo::err(std::move(sent).error());
  auto rx = std::move(sent).value();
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
    KIVO_DEBUG(kManagerTarget, "Zenoh scan session unavailable: {}", opened.error().to_string());
    co_return std::vector<ScannedDevice>{};
  }
  auto session = std::move(opened).value();
  auto querying = alive_segments(session);
  auto queried = co_await std::move(querying);
  if (!queried.ok()) {
    KIVO_WARN(kManagerTarget, "Zenoh liveliness query failed: {}", queried.error());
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
    KIVO_DEBUG(kManagerTarget, "Zenoh scan: found device {} (key: {})", serial, segment);
    ScannedDevice d;
    d.serial_number = std::move(serial);
    d.address = fmt::format("zenoh://{}", segment);
    d.model = model_code::kUnknown;
    d.transport = TransportKind::Zenoh;
    out.push_back(std::move(d));
  }
  KIVO_INFO(kManagerTarget, "Zenoh scan: found {} device(s)", out.size());
  co_return out;
}

}  // namespace

rt::Task<std::vector<DiscoveredDevice>> zenoh_liveliness_scan() {
  auto opening = open_zenoh_session();
  auto opened = co_await std::move(opening);
  if (!opened.ok()) {
    KIVO_DEBUG(kTarget, "scan_zenoh: zenoh session unavailable: {}", opened.error().to_string());
    co_return std::vector<DiscoveredDevice>{};
  }
  auto querying = alive_segments(std::move(opened).value());
  auto queried = co_await std::move(querying);
  if (!queried.ok()) {
    KIVO_WARN(kTarget, "scan_zenoh: liveliness get failed: {}", queried.error());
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
  auto runtime = single_worker_runtime();
  if (!runtime.ok()) {
    KIVO_WARN(target, "{}: {}", line, runtime.error().message);
    return {};
  }
  auto done = runtime->block_on(std::move(scan));
  return done.ok() ? std::move(done).value() : std::vector<T>{};
}

}  // namespace

std::vector<DiscoveredDevice> scan_zenoh() {
  return on_own_runtime(zenoh_liveliness_scan(), kTarget, "scan_zenoh: failed to build runtime");
}

std::vector<ScannedDevice> manager_zenoh_scan() {
  return on_own_runtime(manager_scan_task(), kManagerTarget, "Failed to create runtime for Zenoh scan");
}

std::vector<ScannedDevice> scan_zenoh_guarded() {
  auto h = current_hooks();
  std::function<std::vector<ScannedDevice>()> work =
      h.manager_scan ? h.manager_scan : std::function<std::vector<ScannedDevice>()>(&manager_zenoh_scan);
  return run_guarded<ScannedDevice>(std::move(work), h.limit);
}

// ---- merge and full scan ---------------------------------------------------------

std::vector<DiscoveredDevice> merge_by_serial(std::vector<DiscoveredDevice> devices) {
  std::vector<DiscoveredDevice> out;
  for (auto& d : devices) {
    if (!d.serial_number) {
      out.push_back(std::move(d));
      continue;
    }
    const std::string key = replace_dots_with_underscores(*d.serial_number);
    DiscoveredDevice* dup = nullptr;
    for (auto& kept : out) {
      if (kept.serial_number && replace_dots_with_underscores(*kept.serial_number) == key) {
        dup = &kept;
        break;
      }
    }
    if (!dup) {
      out.push_back(std::move(d));
    } else if (dup->address.starts_with("zenoh://") && !d.address.starts_with("zenoh://")) {
      *dup = std::move(d);
    }
  }
  return out;
}

std::vector<DiscoveredDevice> scan() {
  struct Part {
    std::vector<DiscoveredDevice> list;
    bool ok = false;
  };
  auto run_part = [](Part& part, const char* line, std::vector<DiscoveredDevice> (*fn)()) {
    return std::thread([&part, line, fn] {
      KIVO_DEBUG(kTarget, "{}", line);
      try {
        part.list = fn();
        part.ok = true;
      } catch (...) {
      }
    });
  };
  Part usb, udp;
  std::thread usb_thread = run_part(usb, "Scanning USB devices...", &scan_usb);
  std::thread udp_thread = run_part(udp, "Scanning UDP devices...", &scan_udp);

  auto h = current_hooks();
  std::function<std::vector<DiscoveredDevice>()> work =
      h.discovery_scan ? h.discovery_scan : std::function<std::vector<DiscoveredDevice>()>(&scan_zenoh);
  auto zenoh = run_guarded<DiscoveredDevice>(std::move(work), h.limit);

  std::vector<DiscoveredDevice> all;
  usb_thread.join();
  if (usb.ok) {
    KIVO_DEBUG(kTarget, "Found {} USB devices", usb.list.size());
    for (auto& d : usb.list) all.push_back(std::move(d));
  }
  udp_thread.join();
  if (udp.ok) {
    KIVO_DEBUG(kTarget, "Found {} UDP devices", udp.list.size());
    for (auto& d : udp.list) all.push_back(std::move(d));
  }
  KIVO_DEBUG(kTarget, "Found {} Zenoh devices", zenoh.size());
  for (auto& d : zenoh) all.push_back(std::move(d));

  auto merged = merge_by_serial(std::move(all));
  for (const auto& d : merged) {
    const std::string sn = d.serial_number.value_or("unknown");
    switch (d.kind) {
      case TransportKind::Udp:
        if (d.local_ip) {
          KIVO_INFO(kTarget, "{} (ip: {}, via {})", sn, d.address, *d.local_ip);
        } else {
          KIVO_INFO(kTarget, "{} (ip: {})", sn, d.address);
        }
        break;
      case TransportKind::Zenoh:
        if (d.address.starts_with("zenoh://")) {
          KIVO_INFO(kTarget, "  - {} (Zenoh: {})", sn, d.address);
        } else {
          KIVO_INFO(kTarget, "{} (ip: {})", sn, d.address);
        }
        break;
      default:
        KIVO_INFO(kTarget, "  - {} (USB: {})", sn, d.address);
        break;
    }
  }
  KIVO_DEBUG(kTarget, "discovery::scan UDP+USB count: {}", merged.size());
  return merged;
}

}  // namespace discovery
}  // namespace kivo_client
