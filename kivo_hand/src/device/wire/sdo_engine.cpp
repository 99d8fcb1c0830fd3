/*
 * Matches SDO reads and writes from blocking callers with replies that arrive elsewhere. A call
 * registers its keys in table_ as one batch and waits; sdo_poll_step turns the pending table into
 * frames to send, and complete_read settles entries as values come in. A key can be pending only
 * once across all calls. A recorded transport failure ends all pending work and makes new calls
 * fail at once. Where both locks are held, table_mutex_ is taken before the batch mutex.
 */
#include "kivo_hand/device/wire/sdo_engine.hpp"

#include <algorithm>
#include <array>

#include "kivo_hand/device/wire/sdo_codec.hpp"
#include "kivo_hand/frame/hand_frame.hpp"

namespace kivo_hand {

namespace {

using Clock = std::chrono::steady_clock;

HandLinkError transport_failed(const HandTransportError& e) { return HandLinkError::TransportFailed{e}; }

}  // namespace

SdoEngine::SdoEngine() = default;
SdoEngine::~SdoEngine() = default;

kivo::Result<SdoResults, HandLinkError> SdoEngine::sdo_read(std::span<const SdoKey> keys,
                                                            std::chrono::milliseconds timeout) {
  std::vector<Request> requests;
  requests.reserve(keys.size());
  for (const SdoKey& k : keys) requests.push_back({k, false, {}});
  return run(requests, timeout);
}

kivo::Result<kivo::Unit, HandLinkError> SdoEngine::sdo_write(std::span<const SdoWrite> writes,
                                                             std::chrono::milliseconds timeout) {
  std::vector<Request> requests;
  requests.reserve(writes.size());
  for (const SdoWrite& w : writes) requests.push_back({w.key, true, w.value});
  auto done = run(requests, timeout);
  if (!done) return kivo::err(std::move(done).error());
  return kivo::Unit{};
}

// The local shared_ptr keeps the batch alive through wait, even after its last table entry is
// gone.
kivo::Result<SdoResults, HandLinkError> SdoEngine::run(std::span<const Request> requests,
                                                       std::chrono::milliseconds timeout) {
  auto batch = register_batch(requests);
  if (!batch) return kivo::err(std::move(batch).error());
  return wait(**batch, Clock::now() + timeout);
}

kivo::Result<std::shared_ptr<SdoEngine::Batch>, HandLinkError> SdoEngine::register_batch(
    std::span<const Request> requests) {
  if (auto link = check_link(); !link) return kivo::err(std::move(link).error());
  auto batch = std::make_shared<Batch>();
  // An empty request leaves remaining at 0, so wait returns empty results without blocking.
  batch->remaining = requests.size();
  batch->keys.reserve(requests.size());
  for (const Request& r : requests) batch->keys.push_back(r.key);

  std::lock_guard table(table_mutex_);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const Request& r = requests[i];
    if (table_.contains(r.key)) {
      // Pending from another call (or listed twice in this one): nothing of
      // this call stays registered.
      for (std::size_t j = 0; j < i; ++j) {
        // Only entries of this batch are removed. For keys A, B, A the second A collides, and the
        // first A and B are taken out again.
        const auto it = table_.find(requests[j].key);
        if (it != table_.end() && it->second.batch == batch) table_.erase(it);
      }
      return kivo::err(HandLinkError(HandLinkError::AlreadyInFlight{r.key.index, r.key.sub}));
    }
    table_.emplace(r.key, PendingOp{r.write, false, r.value, batch});
  }
  return batch;
}

kivo::Result<SdoResults, HandLinkError> SdoEngine::wait(Batch& batch, Clock::time_point deadline) {
  std::unique_lock lock(batch.mutex);
  batch.done.wait_until(lock, deadline, [&] { return batch.remaining == 0; });
  const bool incomplete = batch.remaining > 0;
  lock.unlock();

  if (incomplete) {
    // The table comes before the batch: the batch lock is let go first, and
    // what completed in between has left the table.
    std::lock_guard table(table_mutex_);
    for (const SdoKey& k : batch.keys) {
      const auto it = table_.find(k);
      // The batch is compared because, once this call's entry has completed, another call may have
      // registered the same key.
      if (it != table_.end() && it->second.batch.get() == &batch) finish_locked(it, std::nullopt);
    }
  }

  lock.lock();
  SdoResults results = std::move(batch.results);
  const bool unanswered = !batch.unanswered.empty();
  lock.unlock();

  if (unanswered) {
    // Unanswered keys have two causes: a stored failure is reported as TransportFailed, otherwise
    // the deadline passed and the missing keys are listed.
    if (auto f = failure()) return kivo::err(transport_failed(*f));
    // In the call's order.
    std::vector<SdoKey> keys;
    for (const SdoKey& k : batch.keys) {
      if (!results.contains(k)) keys.push_back(k);
    }
    return kivo::err(HandLinkError(HandLinkError::NoReply{std::move(keys)}));
  }
  return results;
}

template <class It>
void SdoEngine::finish_locked(It it, std::optional<SdoValue> value) {
  const SdoKey key = it->first;
  std::shared_ptr<Batch> batch = std::move(it->second.batch);
  table_.erase(it);
  std::lock_guard lock(batch->mutex);
  if (value) batch->results.emplace(key, *value);
  else batch->unanswered.push_back(key);
  if (batch->remaining > 0) --batch->remaining;
  if (batch->remaining == 0) batch->done.notify_all();
}

// Entries stay in the table after being sent, so each step asks again until a value, failure or
// deadline removes them.
std::vector<std::vector<std::uint8_t>> SdoEngine::sdo_poll_step() {
  std::vector<std::vector<std::uint8_t>> frames;
  std::lock_guard table(table_mutex_);
  if (table_.empty()) return frames;
  std::vector<SdoKey> keys;
  keys.reserve(table_.size());
  for (const auto& [k, op] : table_) keys.push_back(k);
  std::sort(keys.begin(), keys.end());

  std::array<std::uint8_t, HandFrame::kMaxPayload> payload{};
  std::size_t len = 0;
  const auto flush = [&] {
    // A payload of at most kMaxPayload bytes always encodes.
    frames.push_back(std::move(HandFrame::encode(HandFrame::kTypeSdo, {payload.data(), len})).value());
    len = 0;
  };
  for (const SdoKey& k : keys) {
    PendingOp& op = table_.find(k)->second;
    SdoRequestEntry entry;
    // A write is sent once and armed; the following steps send reads of the same key to confirm
    // it.
    if (op.write && !op.armed) {
      entry = sdo_write_request(k, op.expected);
      op.armed = true;
    } else {
      entry = sdo_read_request(k);
    }
    // Flushing before the copy keeps an entry whole within one frame and inside the buffer.
    if (len + entry.size > payload.size()) flush();
    std::copy_n(entry.bytes.begin(), entry.size, payload.begin() + len);
    len += entry.size;
  }
  if (len > 0) flush();
  return frames;
}

// A read finishes with whatever value arrives, while a write finishes only when an armed read-back
// equals the expected value. If 5 was written and 4 comes back, armed is cleared and the next poll
// step sends the write again. Values for keys no longer pending are ignored.
void SdoEngine::complete_read(SdoKey key, SdoValue value) {
  std::lock_guard table(table_mutex_);
  const auto it = table_.find(key);
  if (it == table_.end()) return;
  PendingOp& op = it->second;
  if (!op.write || (op.armed && value == op.expected)) {
    finish_locked(it, value);
  } else {
    op.armed = false;
  }
}

void SdoEngine::fail_all_pending() {
  std::lock_guard table(table_mutex_);
  while (!table_.empty()) finish_locked(table_.begin(), std::nullopt);
}

// Keeps the first failure and returns true only if this one was stored. It is stored before the
// pending entries are failed, because woken callers read it to choose their error.
bool SdoEngine::record_failure(const HandTransportError& e) {
  bool stored = false;
  {
    std::lock_guard lock(failure_mutex_);
    if (!failure_) {
      failure_ = e;
      stored = true;
    }
  }
  fail_all_pending();
  return stored;
}

// Unlike record_failure, this overwrites an earlier failure.
void SdoEngine::replace_failure(const HandTransportError& e) {
  {
    std::lock_guard lock(failure_mutex_);
    failure_ = e;
  }
  fail_all_pending();
}

std::optional<HandTransportError> SdoEngine::failure() const {
  std::lock_guard lock(failure_mutex_);
  return failure_;
}

kivo::Result<kivo::Unit, HandLinkError> SdoEngine::check_link() const {
  if (auto f = failure()) return kivo::err(transport_failed(*f));
  return kivo::Unit{};
}

kivo::Result<kivo::Unit, HandLinkError> SdoEngine::send_targets(const JointAngles& radians, std::uint8_t mode,
                                                                FrameSink& sink) {
  if (auto link = check_link(); !link) return link;
  const PdoCommand command = encode_pdo_command(mode, target_counts(radians));
  // 86 payload bytes: a 96-byte frame, always encodable.
  const auto frame = std::move(HandFrame::encode(HandFrame::kTypePdo, command)).value();
  auto sent = sink.write(frame, kTargetWriteTimeout);
  if (!sent) {
    // Any write error counts as a link failure, so pending SDO calls end too and later calls are
    // refused by check_link.
    replace_failure(sent.error());
    return kivo::err(transport_failed(sent.error()));
  }
  return kivo::Unit{};
}

}  // namespace kivo_hand
