/*
 * Plays a hand in memory, between a test that sets it up and a host that calls write() and read().
 * write() records the bytes, keeps PDO commands as targets and answers SDO requests from the
 * object table; the replies go into outgoing_, keyed by the time they may leave. The stream thread
 * and deliver() feed the same queue, and read() takes its earliest due entry. One mutex guards the
 * state all of them share, and changed_ wakes a waiting read() when something is queued, a failure
 * is set or the hand is being destroyed.
 */
#include "kivo_hand_testing/fake_hand.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "kivo_hand/device/core/object_dictionary.hpp"
#include "kivo_hand/frame/hand_frame.hpp"

namespace kivo_hand::testing {

namespace {

// Feedback frames beyond this many unread are dropped, oldest first.
constexpr std::size_t kMaxQueued = 512;

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

FakeHand::FakeHand() {
  for (std::size_t n = 0; n < kJointCount; ++n) efforts_[n] = 0.5f * static_cast<float>(n);
}

// Replaces the listed objects, policies included; other objects already in the table stay. The
// widths chosen here matter, because a read is answered in the stored value's width unless its
// policy says otherwise.
void FakeHand::load_dictionary(const Firmware& firmware) {
  using namespace objects;
  // Floats travel as their bit pattern, not as a rounded number: 36.5 is stored as 0x42120000.
  const auto f32 = [](float v) { return SdoValue::U32(std::bit_cast<std::uint32_t>(v)); };
  std::lock_guard lock(mutex_);
  const auto put = [&](SdoKey key, SdoValue value) { objects_[key] = {value, Policy{}}; };
  put(kHandedness, SdoValue::U8(0));
  put(kMainFirmware, SdoValue::U32(firmware.main.to_u32()));
  if (firmware.full_system) put(kFullSystemFirmware, SdoValue::U32(firmware.full_system->to_u32()));
  for (std::uint8_t sub = 1; sub <= kProductSerialParts; ++sub) put({kProductSerial, sub}, SdoValue::U32(0));
  put(kTemperature, f32(36.5f));
  put(kInputVoltage, f32(24.0f));
  for (const SdoKey key : {kNewMainSwitch, kFullSystemSwitch, kFilterSwitch}) put(key, SdoValue::U8(0));
  for (const SdoKey key : {kFilterSetting1, kFilterSetting2}) put(key, SdoValue::U16(0));
  put(kFilterSetting5, SdoValue::U32(0));
  for (std::size_t n = 0; n < kJointCount; ++n) {
    put(joint_key(n, kJointFirmware), SdoValue::U32(firmware.joints[n].to_u32()));
    for (const JointObject o : {kJointMode, kJointEffortLimit, kJointFaultClear, kJointControl}) {
      put(joint_key(n, o), SdoValue::U16(0));
    }
    for (const JointObject o : {kJointRealtimeRate, kJointDiagnostic1, kJointDiagnostic2, kJointUpperLimit,
                                kJointLowerLimit, kJointDiagnosticWord, kJointActualPosition}) {
      put(joint_key(n, o), SdoValue::U32(0));
    }
  }
}

FakeHand::~FakeHand() {
  // Joined before taking the lock: the stream thread needs the mutex for each frame, so joining
  // with it held could deadlock.
  stop_pdo_stream();
  std::lock_guard lock(mutex_);
  // Ends the waits in read() and write(), which then return Timeout.
  closing_ = true;
  changed_.notify_all();
}

void FakeHand::set_object(SdoKey key, SdoValue value) { set_object(key, value, Policy{}); }

void FakeHand::set_object(SdoKey key, SdoValue value, Policy policy) {
  std::lock_guard lock(mutex_);
  objects_[key] = {value, policy};
}

void FakeHand::set_policy(SdoKey key, Policy policy) {
  std::lock_guard lock(mutex_);
  // Only the policy changes: a wrong readback left by the last write stays in force until the next
  // write.
  objects_[key].policy = policy;
}

std::optional<SdoValue> FakeHand::object(SdoKey key) const {
  std::lock_guard lock(mutex_);
  const auto it = objects_.find(key);
  if (it == objects_.end()) return std::nullopt;
  return it->second.value;
}

void FakeHand::split_replies(bool on) {
  std::lock_guard lock(mutex_);
  split_ = on;
}

void FakeHand::start_pdo_stream(std::uint8_t read_id, std::chrono::microseconds period) {
  // The old thread has to be joined first: assigning over a joinable std::thread terminates the
  // program, and clearing the flag earlier could let the old loop run on.
  stop_pdo_stream();
  stream_stop_ = false;
  stream_ = std::thread([this, read_id, period] { stream_loop(read_id, period); });
}

void FakeHand::stop_pdo_stream() {
  // The loop looks at the flag between frames, so the join can take up to about one period.
  stream_stop_ = true;
  if (stream_.joinable()) stream_.join();
}

void FakeHand::set_positions(const std::array<std::int32_t, kJointCount>& counts) {
  std::lock_guard lock(mutex_);
  positions_ = counts;
}

void FakeHand::set_efforts(const std::array<float, kJointCount>& efforts) {
  std::lock_guard lock(mutex_);
  efforts_ = efforts;
}

void FakeHand::number_frames(bool on) {
  std::lock_guard lock(mutex_);
  numbering_ = on;
  // Cleared on either setting, so numbering restarts at 0 and earlier times are gone, also after
  // switching off.
  numbered_.clear();
}

std::optional<FakeHand::Clock::time_point> FakeHand::frame_queued_at(std::size_t number) const {
  std::lock_guard lock(mutex_);
  if (number >= numbered_.size()) return std::nullopt;
  return numbered_[number];
}

void FakeHand::script_faults(std::vector<std::array<std::uint32_t, kJointCount>> words) {
  std::lock_guard lock(mutex_);
  fault_script_ = std::move(words);
  script_frame_ = 0;
}

std::size_t FakeHand::pdo_frames_streamed() const {
  std::lock_guard lock(mutex_);
  return streamed_;
}

void FakeHand::fail_reads(HandTransportError e) {
  std::lock_guard lock(mutex_);
  read_failure_ = std::move(e);
  // A read() already waiting wakes and fails at once instead of sitting out its time-out.
  changed_.notify_all();
}

void FakeHand::fail_writes(HandTransportError e) {
  std::lock_guard lock(mutex_);
  write_failure_ = std::move(e);
}

void FakeHand::time_out_writes(bool on) {
  std::lock_guard lock(mutex_);
  write_timeouts_ = on;
}

void FakeHand::silence(bool on) {
  // Replies already queued still leave; the flag acts when a request is answered or a frame is
  // streamed.
  std::lock_guard lock(mutex_);
  silent_ = on;
}

void FakeHand::deliver(std::vector<std::uint8_t> transfer) {
  std::lock_guard lock(mutex_);
  // Goes in without framing or the queue limit, so a test can deliver malformed or partial frames.
  outgoing_.emplace(Clock::now(), std::move(transfer));
  changed_.notify_all();
}

std::vector<std::vector<std::uint8_t>> FakeHand::written() const {
  std::lock_guard lock(mutex_);
  return written_;
}

std::vector<SdoRequest> FakeHand::requests_for(SdoKey key) const {
  std::lock_guard lock(mutex_);
  const auto it = requests_.find(key);
  return it == requests_.end() ? std::vector<SdoRequest>{} : it->second;
}

std::vector<PdoCommand> FakeHand::targets() const {
  std::lock_guard lock(mutex_);
  return targets_;
}

kivo::Result<kivo::Unit, HandTransportError> FakeHand::write(std::span<const std::uint8_t> bytes,
                                                             std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Checked before the set failure, so time-outs win when both are on. In either case the bytes
  // are not recorded. The wait releases the lock, so reads carry on meanwhile.
  if (write_timeouts_) {
    changed_.wait_for(lock, timeout, [&] { return closing_; });
    return kivo::err(HandTransportError(HandTransportError::Timeout{}));
  }
  if (write_failure_) return kivo::err(*write_failure_);
  written_.emplace_back(bytes.begin(), bytes.end());
  const auto frame = HandFrame::decode(bytes);
  // Bytes that do not decode still count as written, since a transport reports on delivery and not
  // on content.
  if (!frame) return kivo::Unit{};
  if (frame->type == HandFrame::kTypePdo && frame->payload.size() >= kPdoCommandSize) {
    PdoCommand command;
    std::copy_n(frame->payload.begin(), kPdoCommandSize, command.begin());
    targets_.push_back(command);
    return kivo::Unit{};
  }
  if (frame->type != HandFrame::kTypeSdo) return kivo::Unit{};

  // Replies grouped by the time they leave, in request order within a time.
  std::map<std::chrono::milliseconds, std::vector<std::vector<std::uint8_t>>> replies;
  // With delays of 0, 20 and 0 ms, the first and third replies share a frame that may leave now
  // and the second follows alone 20 ms later. Requests are logged even if they get no answer.
  for (const SdoRequest& request : parse_sdo_requests(frame->payload)) {
    requests_[request.key].push_back(request);
    std::chrono::milliseconds delay{0};
    const auto reply = answer_locked(request, delay);
    if (!reply) continue;
    std::vector<std::uint8_t> entry;
    put_sdo_reply(entry, *reply);
    replies[delay].push_back(std::move(entry));
  }
  const auto now = Clock::now();
  for (const auto& [delay, entries] : replies) {
    std::vector<std::uint8_t> payload;
    for (const auto& entry : entries) {
      // Flushes before an entry that would overflow the frame, or before each further entry when
      // splitting. The check for an empty payload keeps an empty frame from being queued.
      if (!payload.empty() && (split_ || payload.size() + entry.size() > HandFrame::kMaxPayload)) {
        queue_locked(payload, HandFrame::kTypeSdo, now + delay);
        payload.clear();
      }
      payload.insert(payload.end(), entry.begin(), entry.end());
    }
    if (!payload.empty()) queue_locked(payload, HandFrame::kTypeSdo, now + delay);
  }
  return kivo::Unit{};
}

std::optional<SdoReply> FakeHand::answer_locked(const SdoRequest& request, std::chrono::milliseconds& delay) {
  if (silent_) return std::nullopt;
  const SdoKey key = request.key;
  const auto it = objects_.find(key);
  if (it == objects_.end()) {
    // The error matches the kind of request: a write to a missing object gets WriteErr and stores
    // nothing.
    if (request.write) return SdoReply{SdoReply::WriteErr{key.index, key.sub, kNoSuchObject}};
    return SdoReply{SdoReply::ReadErr{key.index, key.sub, kNoSuchObject}};
  }
  Object& o = it->second;
  delay = o.policy.delay;
  // A ReadErr policy still lets writes through, and a WriteErr policy lets reads through; both
  // then follow the normal path below.
  switch (o.policy.answer) {
    case Answer::Ignore: return std::nullopt;
    case Answer::ReadErr:
      if (!request.write) return SdoReply{SdoReply::ReadErr{key.index, key.sub, o.policy.error_code}};
      break;
    case Answer::WriteErr:
      if (request.write) return SdoReply{SdoReply::WriteErr{key.index, key.sub, o.policy.error_code}};
      break;
    case Answer::Value: break;
  }
  if (request.write) {
    o.value = *request.write;
    // With wrong_readbacks at 2, the first two writes are read back one too high and the third
    // correctly. The table holds the written value throughout, so object() shows the real one.
    o.reads_back_wrong = o.policy.wrong_readbacks > 0;
    if (o.reads_back_wrong) --o.policy.wrong_readbacks;
    return SdoReply{SdoReply::WriteOk{key.index, key.sub}};
  }
  std::uint64_t value = o.value.value();
  if (o.reads_back_wrong) ++value;
  return SdoReply{
      SdoReply::ReadOk{key.index, key.sub, SdoValue::of(o.policy.reply_width.value_or(o.value.width()), value)}};
}

void FakeHand::queue_locked(std::span<const std::uint8_t> payload, std::uint8_t type, Clock::time_point due) {
  auto frame = HandFrame::encode(type, payload);
  if (!frame) return;
  // Drops the entry with the earliest due time, which may be an SDO reply as well as feedback.
  if (outgoing_.size() >= kMaxQueued) outgoing_.erase(outgoing_.begin());
  // A multimap keeps equal keys in insertion order, so frames due at the same instant leave in the
  // order they were queued.
  outgoing_.emplace(due, std::move(*frame));
  changed_.notify_all();
}

kivo::Result<std::size_t, HandTransportError> FakeHand::read(std::span<std::uint8_t> buffer,
                                                             std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock lock(mutex_);
  for (;;) {
    // Tested on each pass and ahead of the queue, so a set failure hides transfers that are
    // already due.
    if (read_failure_) return kivo::err(*read_failure_);
    const auto now = Clock::now();
    // Comes before the deadline check, so a zero time-out still returns a transfer that is ready.
    if (!outgoing_.empty() && outgoing_.begin()->first <= now) {
      auto transfer = std::move(outgoing_.begin()->second);
      outgoing_.erase(outgoing_.begin());
      // A transfer longer than the buffer is cut and its rest is lost, as the entry has already
      // left the queue.
      const std::size_t n = std::min(buffer.size(), transfer.size());
      std::memcpy(buffer.data(), transfer.data(), n);
      return n;
    }
    if (now >= deadline || closing_) return kivo::err(HandTransportError(HandTransportError::Timeout{}));
    // Sleeps until the deadline or the next due transfer: with a 100 ms time-out and a reply due
    // in 20 ms, it wakes after 20. A notify wakes it sooner, and the loop works out the time
    // afresh.
    auto wake = deadline;
    if (!outgoing_.empty()) wake = std::min(wake, outgoing_.begin()->first);
    changed_.wait_until(lock, wake);
  }
}

void FakeHand::stream_loop(std::uint8_t read_id, std::chrono::microseconds period) {
  auto next = Clock::now();
  while (!stream_stop_.load()) {
    {
      std::lock_guard lock(mutex_);
      std::vector<std::uint8_t> payload = {0x00, read_id};
      const std::array<std::uint32_t, kJointCount> none{};
      // The index stops at the last set: a script of two sets gives 0, 1, 1, 1 and so on.
      const auto& faults =
          fault_script_.empty() ? none : fault_script_[std::min(script_frame_++, fault_script_.size() - 1)];
      for (std::size_t k = 0; k < kJointCount; ++k) {
        std::int32_t position = positions_[k];
        // The size before this frame's time is appended is also the index that time will get, so
        // the position matches frame_queued_at().
        if (numbering_ && k == 0) position = static_cast<std::int32_t>(numbered_.size());
        put_u32(payload, static_cast<std::uint32_t>(position));
        if (read_id == kPdoReadPositionEffortFaults) {
          put_u32(payload, std::bit_cast<std::uint32_t>(efforts_[k]));
          put_u32(payload, faults[k]);
        }
      }
      // One reading serves as both the kept time and the due time, so the two agree exactly.
      const auto now = Clock::now();
      if (numbering_) numbered_.push_back(now);
      // While silent, frames are not queued but still advance the count, the numbering and the
      // fault script.
      if (!silent_) queue_locked(payload, HandFrame::kTypePdo, now);
      ++streamed_;
    }
    // Steps from the planned time and not from now, so delays do not add up; after a late frame
    // the next ones follow without sleeping until the schedule is met.
    next += period;
    std::this_thread::sleep_until(next);
  }
}

}  // namespace kivo_hand::testing
