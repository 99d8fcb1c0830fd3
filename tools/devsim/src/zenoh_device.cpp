/*
 * Plays a device on a Zenoh session: it answers queries under "kivo/SN/" from values and faults
 * that the setters install. Three queryables route queries to on_resource, on_time_sync and
 * on_capability, and a liveliness token marks the device as present. Handlers and setters share
 * the maps, counters and held queries under m_. Handlers copy what they need and release the lock
 * before replying, so a slow reply does not hold up the setters.
 */
#include "kivo_devsim/zenoh_device.hpp"

#include <chrono>
#include <cstring>

namespace kivo_devsim {

namespace zn = kivo::zenoh;

namespace {

std::uint64_t wall_us() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which would wrap to a huge unsigned value; it
  // becomes 0 instead.
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

void put_le(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

zn::Bytes bytes(std::vector<std::uint8_t> v) { return zn::Bytes(std::move(v)); }

}  // namespace

// prefix_ is built from the member sn_, because the parameter has been moved from. This needs sn_
// declared before prefix_, since members are initialised in declaration order.
ZenohDevice::ZenohDevice(zn::Session session, std::string sn)
    : session_(std::move(session)), sn_(std::move(sn)), prefix_("kivo/" + sn_ + "/") {}

// Also runs after an explicit close(), so the steps in there have to bear being repeated.
ZenohDevice::~ZenohDevice() { close(); }

zn::Result<std::unique_ptr<ZenohDevice>> ZenohDevice::open(zn::Config config, std::string sn) {
  auto session = KIVO_TRY(zn::Session::open(std::move(config)));
  std::unique_ptr<ZenohDevice> d(new ZenohDevice(std::move(session), std::move(sn)));
  // The callbacks keep this raw pointer, so the object must stay at one address; moving the
  // unique_ptr does not move it. If a later declaration fails, d is destroyed and close()
  // undeclares the queryables stored so far.
  ZenohDevice* self = d.get();
  auto q1 =
      KIVO_TRY(d->session_.declare_queryable(d->prefix_ + "**", [self](const zn::Query& q) { self->on_resource(q); }));
  d->queryables_.push_back(std::move(q1));
  auto q2 = KIVO_TRY(
      d->session_.declare_queryable(d->prefix_ + "@time_sync", [self](const zn::Query& q) { self->on_time_sync(q); }));
  d->queryables_.push_back(std::move(q2));
  auto q3 = KIVO_TRY(d->session_.declare_queryable(d->prefix_ + "@capability",
                                                   [self](const zn::Query& q) { self->on_capability(q); }));
  d->queryables_.push_back(std::move(q3));
  // Declared last, so that the device is announced once its queryables exist.
  auto token = KIVO_TRY(d->session_.liveliness().declare_token(d->prefix_ + "@alive"));
  d->alive_.emplace(std::move(token));
  return d;
}

void ZenohDevice::close() {
  // Queryables go first, to stop new queries before the held ones are released and the session
  // closes.
  for (auto& q : queryables_) q.undeclare();
  if (alive_) alive_->undeclare();
  {
    std::lock_guard lk(m_);
    held_.clear();
  }
  (void)session_.close();
}

void ZenohDevice::on_resource(const zn::Query& q) {
  const std::string& key = q.key_expr().as_str();
  if (key.compare(0, prefix_.size(), prefix_) != 0) return;
  const std::string path = key.substr(prefix_.size());
  // Names with a part that starts with '@' are not resources. They are left without a reply or a
  // count here, and "@time_sync" and "@capability" have handlers of their own.
  if (path.empty() || path[0] == '@' || path.find("/@") != std::string::npos) return;
  std::unique_lock lk(m_);
  // Counted before any fault is looked at, so queries that are held or refused show up in
  // queries() too.
  ++counts_[path];
  // The order of the checks sets which fault wins: silent, then timeout-once, then error. A silent
  // path does not use up its pending timeout. Keeping a copy of the query leaves it open with no
  // answer, instead of letting it end when the handler returns.
  if (silent_[path]) {
    held_.push_back(q);
    return;
  }
  if (timeout_once_[path]) {
    timeout_once_[path] = false;
    lk.unlock();
    (void)q.reply_err(zn::Bytes::from_string("Timeout"));
    return;
  }
  if (auto e = errors_.find(path); e != errors_.end()) {
    // Copied because the iterator may not be used after the unlock, when a setter could change the
    // map.
    const std::string text = e->second;
    lk.unlock();
    (void)q.reply_err(zn::Bytes::from_string(text));
    return;
  }
  if (const auto& payload = q.payload()) {
    // SET, or a request: "rate/request" answers with what it got.
    auto v = payload->to_vector();
    // Stored before the reply, so a client that has seen "ok" finds the new value with its next
    // GET.
    values_[path] = v;
    lk.unlock();
    (void)q.reply(key, path == "rate/request" ? bytes(std::move(v)) : zn::Bytes::from_string("ok"));
    return;
  }
  auto v = values_.find(path);
  if (v == values_.end()) {
    lk.unlock();
    (void)q.reply_err(zn::Bytes::from_string("unknown path " + path));
    return;
  }
  auto value = v->second;
  lk.unlock();
  (void)q.reply(key, bytes(std::move(value)));
}

void ZenohDevice::on_time_sync(const zn::Query& q) {
  // Taken before waiting for the lock, so that the wait falls between the two timestamps of the
  // reply rather than before the first.
  const std::uint64_t t2 = wall_us();
  std::unique_lock lk(m_);
  ++counts_["@time_sync"];
  const TimeBehaviour b = time_;
  const auto& payload = q.payload();
  // The payload's length tells the two requests apart: exactly 8 bytes is an offset to apply,
  // anything else a probe.
  if (payload && payload->size() == 8) {
    std::int64_t offset = 0;
    std::memcpy(&offset, payload->data(), 8);  // little-endian host
    // A refusal sends the configured text and leaves applied_ untouched.
    if (b.apply) {
      lk.unlock();
      (void)q.reply(q.key_expr().as_str(), zn::Bytes::from_string(*b.apply));
      return;
    }
    applied_ = offset;
    lk.unlock();
    (void)q.reply(q.key_expr().as_str(), zn::Bytes::from_string("ok"));
    return;
  }
  switch (b.probe) {
    case TimeBehaviour::Probe::Silent: held_.push_back(q); return;
    case TimeBehaviour::Probe::Error:
      lk.unlock();
      (void)q.reply_err(zn::Bytes::from_string("time source unavailable"));
      return;
    default: break;
  }
  lk.unlock();
  std::vector<std::uint8_t> out;
  put_le(out, t2);
  put_le(out, wall_us());
  // The normal content is two 8-byte timestamps. A reply_len of 10 cuts the second to 2 bytes, and
  // 20 adds four zero bytes; Short and Normal probes both come through here.
  out.resize(b.reply_len, 0);
  (void)q.reply(q.key_expr().as_str(), bytes(std::move(out)));
}

void ZenohDevice::on_capability(const zn::Query& q) {
  std::unique_lock lk(m_);
  ++counts_["@capability"];
  auto it = capability_.find(q.parameters());
  // The parameters must match a stored key exactly. Without a match, or with an empty list of
  // pages, the query gets no reply at all, not even an error.
  if (it == capability_.end()) return;
  const auto pages = it->second;
  lk.unlock();
  for (const auto& p : pages) (void)q.reply(q.key_expr().as_str(), bytes(p));
}

void ZenohDevice::set_value(const std::string& path, std::vector<std::uint8_t> value) {
  std::lock_guard lk(m_);
  values_[path] = std::move(value);
}

std::optional<std::vector<std::uint8_t>> ZenohDevice::value(const std::string& path) const {
  std::lock_guard lk(m_);
  auto it = values_.find(path);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void ZenohDevice::set_silent(const std::string& path) {
  std::lock_guard lk(m_);
  silent_[path] = true;
}

void ZenohDevice::set_error(const std::string& path, std::string text) {
  std::lock_guard lk(m_);
  errors_[path] = std::move(text);
}

void ZenohDevice::set_timeout_once(const std::string& path) {
  std::lock_guard lk(m_);
  timeout_once_[path] = true;
}

void ZenohDevice::clear_behaviour(const std::string& path) {
  std::lock_guard lk(m_);
  // Affects later queries only. Those already in held_ stay there unanswered until close().
  silent_.erase(path);
  errors_.erase(path);
  timeout_once_.erase(path);
}

void ZenohDevice::set_time_behaviour(TimeBehaviour b) {
  std::lock_guard lk(m_);
  time_ = std::move(b);
}

void ZenohDevice::set_capability(const std::string& parameters, std::vector<std::vector<std::uint8_t>> pages) {
  std::lock_guard lk(m_);
  capability_[parameters] = std::move(pages);
}

std::size_t ZenohDevice::queries(const std::string& path) const {
  std::lock_guard lk(m_);
  auto it = counts_.find(path);
  return it == counts_.end() ? 0 : it->second;
}

std::optional<std::int64_t> ZenohDevice::applied_offset() const {
  std::lock_guard lk(m_);
  return applied_;
}

zn::Result<kivo::Unit> ZenohDevice::publish(const std::string& path, std::vector<std::uint8_t> payload) const {
  // Sends one sample without touching values_ or looking at the path's faults, so a GET afterwards
  // still returns the old value.
  return session_.put(prefix_ + path, bytes(std::move(payload)));
}

}  // namespace kivo_devsim
