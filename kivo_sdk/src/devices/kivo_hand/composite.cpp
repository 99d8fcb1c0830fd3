// The hand composite: path classes, the back-end operations, the hand
// operations, the realtime slot and disconnect.
#include "kivo_sdk/devices/kivo_hand/composite.hpp"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <limits>
#include <system_error>

#include "devices/kivo_hand/composite_state.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/devices/kivo_hand/native_hand_error.hpp"
#include "kivo_sdk/devices/kivo_hand/resource_table.hpp"

namespace kivo_sdk::devices::kivo_hand {

namespace {

using composite_detail::State;
using kivo_client::ClientError;
using kivo_core::codec::decode_postcard;
using kivo_core::codec::encode_postcard;
using ::kivo_hand::HandError;
namespace schemas = kivo_core::schemas;

// What a path names.
struct PathClass {
  enum Kind { TactileStatus, TactileItem, JointStates, JointCommand, HandProperty, Unrecognised } kind;
  // A view into the classified path, valid no longer than that path's own text.
  std::string_view item;  // of a tactile item
};

// "tactile/pressure_frame" and "tactile.pressure_frame" both give TactileItem with the item
// "pressure_frame". Item names are not checked here, so an unknown one is turned down later by get
// or subscribe.
PathClass classify(std::string_view path) {
  if (path.starts_with("tactile/") || path.starts_with("tactile.")) {
    // Both prefixes are 8 characters long.
    const std::string_view rest = path.substr(8);
    if (rest == "status") return {PathClass::TactileStatus, {}};
    return {PathClass::TactileItem, rest};
  }
  if (path == "joint/states") return {PathClass::JointStates, {}};
  if (path == "joint_command") return {PathClass::JointCommand, {}};
  // The result does not say which property was named, so get compares the path again. A name added
  // here needs its own branch there, or it would be answered with the product serial number.
  if (path == "input_voltage" || path == "temperature" || path == "handedness" || path == "firmware_version" ||
      path == "product_sn") {
    return {PathClass::HandProperty, {}};
  }
  return {PathClass::Unrecognised, {}};
}

ClientError protocol(std::string text) { return ClientError::Protocol{std::move(text)}; }

ClientError client_error(HandError e) { return hand_error_to_client_error(NativeHandError(std::move(e))); }

// Passes a failed hand or glove call on as a client error and encodes the value of a successful
// one.
template <class T>
kivo::Result<std::vector<std::uint8_t>, ClientError> encoded(kivo::Result<T, HandError> value) {
  if (!value) return kivo::err(client_error(std::move(value).error()));
  return encode_postcard(*value);
}

HandError session_closed() { return HandError::SessionClosed{}; }

}  // namespace

// Moves the session and the optional glove into a shared State, which the worker threads hold as
// well, so it can outlive the composite object.
std::shared_ptr<ZuveZaveComposite> ZuveZaveComposite::create(std::string serial_number,
                                                             std::unique_ptr<::kivo_hand::HandSession> hand,
                                                             std::optional<::kivo_hand::TactileGlove> glove) {
  auto state = std::make_shared<State>();
  state->serial_number = std::move(serial_number);
  state->capability = hand_capability();
  state->hand = std::move(hand);
  state->glove_paired = glove.has_value();
  if (glove) {
    // Fetched before the glove is moved into the state on the next line.
    state->tactile_lost = glove->connection_lost();
    state->glove.emplace(std::move(*glove));
  } else {
    // Without a glove the flag is a constant false, so its readers need no null check.
    state->tactile_lost = std::make_shared<const std::atomic<bool>>(false);
  }
  if (state->hand) {
    // The session belongs to the state, so capturing a shared pointer here would form a cycle that
    // keeps both alive. The weak one turns a late callback into a no-op.
    state->hand->on_link_failure([weak = std::weak_ptr<State>(state)] {
      if (auto s = weak.lock()) composite_detail::lose_link(*s);
    });
  }
  return std::make_shared<ZuveZaveComposite>(Private{}, std::move(state));
}

ZuveZaveComposite::ZuveZaveComposite(Private, std::shared_ptr<State> state) : state_(std::move(state)) {}

// Disconnecting comes first because it sets the closed flag and wakes the waiters; joining before
// that could wait for streams nobody has told to stop. The joins are needed because destroying a
// joinable std::thread ends the process.
ZuveZaveComposite::~ZuveZaveComposite() {
  (void)disconnect();
  std::lock_guard lock(threads_mutex_);
  for (auto* t : {&state_thread_, &drain_thread_, &status_thread_}) {
    if (t->joinable()) t->join();
  }
}

// A thread that has run to its end stays joinable until joined, and assigning a new std::thread
// over a joinable one ends the process. Call this before restarting a stream.
void ZuveZaveComposite::join_finished(std::thread& thread) {
  if (thread.joinable()) thread.join();
}

// ---- the device back-end --------------------------------------------------------------------

ZuveZaveComposite::ClientResult<ZuveZaveComposite::Bytes> ZuveZaveComposite::get(std::string_view path) {
  auto& s = *state_;
  if (s.closed.load()) return kivo::err(ClientError::Disconnected{});
  const PathClass c = classify(path);
  switch (c.kind) {
    // The stream paths get their own error, so a caller can tell a wrong operation from a path
    // that does not exist.
    case PathClass::TactileStatus: return kivo::err(protocol("tactile/status is SUB-only; use subscribe()"));
    case PathClass::JointStates: return kivo::err(protocol("joint/states is SUB-only; use subscribe()"));
    case PathClass::TactileItem: {
      // Answers before s.glove is dereferenced, since that optional is empty when create received
      // no glove.
      if (!composite_detail::tactile_attached(s)) return kivo::err(protocol("tactile_not_present"));
      std::lock_guard glove(s.glove_mutex);
      if (c.item == "handedness") return encoded(s.glove->get_handedness());
      if (c.item == "device_info") {
        auto info = s.glove->get_device_info();
        if (!info) return kivo::err(client_error(std::move(info).error()));
        schemas::TactileGloveDeviceInfo out;
        out.serial = info->serial;
        out.hw_revision = info->hw_revision;
        out.fw_version = info->fw_version;
        return encode_postcard(out);
      }
      if (c.item == "diagnostics") {
        auto d = s.glove->get_diagnostics();
        if (!d) return kivo::err(client_error(std::move(d).error()));
        schemas::TactileGloveDiagnostics out;
        out.uptime_ms = d->uptime_ms;
        out.frame_count = d->frame_count;
        out.crc_err_count = d->crc_err_count;
        out.dropout_count = d->dropout_count;
        out.usb_reset_count = d->usb_reset_count;
        return encode_postcard(out);
      }
      // The text uses the dotted form whichever separator the caller wrote: "tactile/foo" is
      // reported as "tactile.foo".
      return kivo::err(ClientError::PathNotFound{fmt::format("tactile.{}", c.item)});
    }
    case PathClass::HandProperty: {
      // Held for the whole device read, so reads, published commands and the other hand operations
      // take turns on the session.
      std::lock_guard hand(s.hand_mutex);
      if (path == "input_voltage") return encoded(s.hand->input_voltage());
      if (path == "temperature") return encoded(s.hand->temperature());
      if (path == "handedness") return encoded(s.hand->handedness());
      if (path == "firmware_version") return encoded(s.hand->firmware_version());
      // classify admits five property names and four are handled above, so this one must be
      // product_sn.
      return encoded(s.hand->product_sn());
    }
    case PathClass::JointCommand:
    // joint_command can be published but not read, so it gets the same answer as an unknown path.
    case PathClass::Unrecognised: break;
  }
  return kivo::err(ClientError::PathNotFound{std::string(path)});
}

ZuveZaveComposite::ClientResult<kivo::Unit> ZuveZaveComposite::set(std::string_view path,
                                                                   std::span<const std::uint8_t>) {
  // Checked first, so a closed composite answers Disconnected rather than Unsupported.
  if (state_->closed.load()) return kivo::err(ClientError::Disconnected{});
  return kivo::err(ClientError::Unsupported{fmt::format("SET not supported for {}", path)});
}

ZuveZaveComposite::ClientResult<ZuveZaveComposite::Subscription> ZuveZaveComposite::subscribe(std::string_view path) {
  if (state_->closed.load()) return kivo::err(ClientError::Disconnected{});
  const PathClass c = classify(path);
  switch (c.kind) {
    case PathClass::TactileStatus: return subscribe_tactile_status();
    case PathClass::TactileItem: return subscribe_pressure_frames(path, c.item);
    case PathClass::JointStates: return subscribe_joint_states();
    default: break;
  }
  return kivo::err(ClientError::Unsupported{fmt::format("SUB not supported for {}", path)});
}

ZuveZaveComposite::ClientResult<ZuveZaveComposite::Subscription> ZuveZaveComposite::subscribe_tactile_status() {
  auto& s = *state_;
  auto ch = composite_detail::channels(s);
  if (!ch) return kivo::err(ClientError::Disconnected{});
  // The receiver is taken before the current status is sent, so a new subscriber gets a first
  // value without waiting for a change.
  auto rx = ch->tactile_status.subscribe();
  (void)ch->tactile_status.send(std::make_shared<const std::vector<std::uint8_t>>(composite_detail::encoded_status(s)));
  // exchange returns the old value, so of several simultaneous subscribers one alone starts the
  // thread. If the spawn fails the flag is cleared, and a later subscriber tries again.
  if (!s.status_started.exchange(true)) {
    std::lock_guard lock(threads_mutex_);
    try {
      status_thread_ = std::thread(composite_detail::run_tactile_status, state_, ch->tactile_status);
    } catch (const std::system_error& e) {
      KIVO_ERROR(kHandlerLogTarget, "[{}] failed to spawn kivo_hand_tactile_status: {}", s.serial_number, e.what());
      s.status_started.store(false);
    }
  }
  return Subscription{std::move(rx), kTactileStatusStream};
}

ZuveZaveComposite::ClientResult<ZuveZaveComposite::Subscription> ZuveZaveComposite::subscribe_pressure_frames(
    std::string_view path, std::string_view item) {
  auto& s = *state_;
  if (item != "pressure_frame") {
    return kivo::err(ClientError::Unsupported{fmt::format("SUB not supported for {}", path)});
  }
  if (!composite_detail::tactile_attached(s)) return kivo::err(protocol("tactile_not_present"));
  auto ch = composite_detail::channels(s);
  if (!ch) return kivo::err(ClientError::Disconnected{});
  // Subscribing before the stream starts keeps the first frames from being missed.
  auto rx = ch->pressure.subscribe();
  // The caller that flips the flag starts the drain and the others share it. Each failing exit
  // below has to clear the flag, or no later subscriber could start the stream.
  if (!s.tactile_drain_running.exchange(true)) {
    std::shared_ptr<::kivo_hand::TactileFrameQueue> queue;
    {
      // The glove lock ends with this block, so it is not held while join_finished waits for an
      // earlier drain thread.
      std::lock_guard glove(s.glove_mutex);
      if (s.glove && s.glove->tactile_start_stream()) queue = s.glove->frame_queue();
    }
    // An empty glove and a refused stream start both leave the queue null and give the same error.
    if (!queue) {
      s.tactile_drain_running.store(false);
      return kivo::err(protocol(fmt::format(
          "tactile stream start: {}", HandError(HandError::InvalidArgument{"tactile not attached"}).to_string())));
    }
    std::lock_guard lock(threads_mutex_);
    join_finished(drain_thread_);
    try {
      drain_thread_ = std::thread(composite_detail::run_tactile_drain, state_, std::move(queue), ch->pressure);
    } catch (const std::system_error& e) {
      KIVO_ERROR(kHandlerLogTarget, "[{}] failed to spawn kivo_hand_tactile_drain: {}", s.serial_number, e.what());
      {
        // The glove is already streaming at this point, so it has to be stopped again when no
        // thread will drain it.
        std::lock_guard glove(s.glove_mutex);
        s.glove->tactile_stop_stream();
      }
      s.tactile_drain_running.store(false);
    }
  }
  return Subscription{std::move(rx), kPressureFrameStream};
}

ZuveZaveComposite::ClientResult<ZuveZaveComposite::Subscription> ZuveZaveComposite::subscribe_joint_states() {
  auto& s = *state_;
  auto ch = composite_detail::channels(s);
  if (!ch) return kivo::err(ClientError::Disconnected{});
  auto rx = ch->joint_states.subscribe();
  if (!s.state_stream_running.exchange(true)) {
    // With the rate check off, a controller that is already attached is shared at its own rate, so
    // one opened at 500 Hz stays at 500 Hz. kImplicitControllerHz counts just when there is none.
    auto lease = attach_realtime_controller(false, kImplicitControllerHz);
    if (!lease) {
      s.state_stream_running.store(false);
      return kivo::err(client_error(std::move(lease).error()));
    }
    std::lock_guard lock(threads_mutex_);
    join_finished(state_thread_);
    try {
      // The lease moves into the thread, so the stream itself holds the controller and the
      // subscriber does not.
      state_thread_ = std::thread(composite_detail::run_state_stream, state_, std::move(*lease), ch->joint_states);
    } catch (const std::system_error& e) {
      const std::string text = fmt::format("failed to spawn kivo_hand_state_stream: {}", e.what());
      KIVO_ERROR(kHandlerLogTarget, "[{}] {}", s.serial_number, text);
      s.state_stream_running.store(false);
      lease->release();
      // Without its thread the stream would deliver nothing, so the subscriber gets an error and
      // not a silent receiver.
      return kivo::err(protocol(text));
    }
  }
  return Subscription{std::move(rx), kJointStatesStream};
}

ZuveZaveComposite::ClientResult<kivo::Unit> ZuveZaveComposite::publish(std::string_view path,
                                                                       std::span<const std::uint8_t> data) {
  auto& s = *state_;
  if (s.closed.load()) return kivo::err(ClientError::Disconnected{});
  if (path != "joint_command")
    return kivo::err(ClientError::Unsupported{fmt::format("PUB not supported for {}", path)});
  auto command = decode_postcard<schemas::HandJointCommand>(data);
  if (!command) return kivo::err(protocol(fmt::format("decode: {}", kivo_core::codec::to_string(command.error()))));
  // The count must match exactly before the copy: a longer list would write past the end of
  // `targets`, and a shorter one would leave zeros as targets for the remaining joints.
  if (command->position.size() != ::kivo_hand::kJointCount) {
    return kivo::err(client_error(HandError::InvalidArgument{
        fmt::format("expected {} position values, got {}", ::kivo_hand::kJointCount, command->position.size())}));
  }
  ::kivo_hand::JointValues targets{};
  std::copy(command->position.begin(), command->position.end(), targets.begin());
  // Taken after decoding and checking, so a malformed command does not hold up other users of the
  // hand.
  std::lock_guard hand(s.hand_mutex);
  if (auto sent = s.hand->send_joint_targets(targets); !sent) return kivo::err(client_error(std::move(sent).error()));
  return kivo::Unit{};
}

// Shuts down in a fixed order: mark closed, wake the waiters, detach realtime control, disable the
// joints, close the glove, drop the channels and finally close the session. The hand, slot and
// glove locks are each taken alone; holding hand_mutex while waiting for slot_mutex could deadlock
// with attach_realtime_controller, which takes them the other way round.
ZuveZaveComposite::ClientResult<kivo::Unit> ZuveZaveComposite::disconnect() {
  auto& s = *state_;
  {
    // Setting the flag under wake_mutex keeps a thread that has just found it false, and is about
    // to wait, from missing the notification.
    std::lock_guard wake(s.wake_mutex);
    // A second call finds the flag set and succeeds without doing anything.
    if (s.closed.exchange(true)) return kivo::Unit{};
  }
  s.wake.notify_all();
  {
    std::lock_guard hand(s.hand_mutex);
    s.hand->detach_realtime();
  }
  {
    std::lock_guard slot(s.slot_mutex);
    s.slot.reset();
  }
  {
    std::lock_guard hand(s.hand_mutex);
    // A failure here is just logged, so that the glove, the channels and the session are still
    // released.
    if (auto off = s.hand->disable_all(); !off) {
      KIVO_WARN(kCompositeLogTarget, "[{}] kivo_hand disconnect: disable_all failed: {}", s.serial_number, off.error());
    }
  }
  // Depends on whether create received a glove and not on its link, so a glove whose connection
  // was lost is closed as well.
  if (s.glove_paired) {
    std::lock_guard glove(s.glove_mutex);
    s.glove->tactile_close();
  }
  // The streams end once their producers let go of their senders.
  std::optional<composite_detail::Channels> taken;
  {
    std::lock_guard lock(s.channels_mutex);
    // Moving from an optional leaves it engaged, so the reset on the next line is what makes the
    // channels count as gone. The moved value is destroyed after the lock has been released.
    taken = std::move(s.channels);
    s.channels.reset();
  }
  taken.reset();
  bool close_now = false;
  {
    std::lock_guard slot(s.slot_mutex);
    // With no lease out, the session is closed below. With one or more, close_when_released is set
    // instead and the session stays open until the realtime controller has stopped.
    close_now = s.outstanding_leases == 0;
    s.close_when_released = !close_now;
  }
  if (close_now) {
    composite_detail::close_hand_session(s);
  } else {
    KIVO_WARN(kCompositeLogTarget,
              "[{}] kivo_hand disconnect: realtime controller still referenced; USB claim will release after the "
              "realtime controller stops",
              s.serial_number);
  }
  return kivo::Unit{};
}

void ZuveZaveComposite::on_link_lost(std::function<void()> observer) {
  {
    std::lock_guard lock(state_->lost_observer_mutex);
    state_->lost_observer = std::move(observer);
  }
  // Run after storing the observer, so that a loss from before the registration can still reach
  // it, and outside the lock, so that the mutex is not held during the report.
  composite_detail::report_link_lost(*state_);
}

bool ZuveZaveComposite::is_connected() const noexcept { return composite_detail::live(*state_); }

const kivo_client::CapabilityMap& ZuveZaveComposite::capability() const noexcept { return state_->capability; }

kivo_client::stream::CancelSender ZuveZaveComposite::cancel_sender() const {
  if (auto ch = composite_detail::channels(*state_)) return ch->cancel;
  // Closed: a sender of a queue nobody reads and nobody fills.
  auto [tx, rx] = kivo::rt::mpsc::channel<std::uint16_t>(composite_detail::kChannelCapacity);
  // Closing the receiver gives the caller a real sender with nothing behind it, so cancel code
  // needs no special case for a closed composite.
  rx.close();
  return tx;
}

ZuveZaveComposite::ClientResult<std::shared_ptr<ZuveZaveComposite>> ZuveZaveComposite::clone_for_publish(
    std::string_view) {
  // The path plays no part: each publisher gets this same object and so shares its session and
  // locks. The weak pointer is empty when the composite is not owned by a shared_ptr; create makes
  // it as one.
  if (auto self = weak_from_this().lock()) return self;
  return kivo::err(ClientError::Unsupported{
      "ZuveZaveComposite self reference not initialised; the manager must create the composite as a shared object"});
}

// ---- hand operations ------------------------------------------------------------------------

#define KIVO_HAND_OPERATION(call)                            \
  do {                                                       \
    auto& s = *state_;                                       \
    if (s.closed.load()) return kivo::err(session_closed()); \
    std::lock_guard hand(s.hand_mutex);                      \
    return s.hand->call;                                     \
  } while (0)

// In the operations built on the macro, a closed composite gives SessionClosed, a hand error
// rather than the client error of the path calls. Otherwise the session call runs with hand_mutex
// held, and its result is returned unchanged.
ZuveZaveComposite::HandResult<kivo::Unit> ZuveZaveComposite::enable_all() { KIVO_HAND_OPERATION(enable_all()); }
ZuveZaveComposite::HandResult<kivo::Unit> ZuveZaveComposite::disable_all() { KIVO_HAND_OPERATION(disable_all()); }
ZuveZaveComposite::HandResult<kivo::Unit> ZuveZaveComposite::clear_all_faults() {
  KIVO_HAND_OPERATION(clear_all_faults());
}
ZuveZaveComposite::HandResult<::kivo_hand::HandSession::SoftLimits> ZuveZaveComposite::get_soft_limits() {
  KIVO_HAND_OPERATION(get_soft_limits());
}
ZuveZaveComposite::HandResult<::kivo_hand::JointValues> ZuveZaveComposite::get_all_effort_limit() {
  KIVO_HAND_OPERATION(get_all_effort_limit());
}
// One limit is handed over for the whole hand, while the getter returns a value per joint.
ZuveZaveComposite::HandResult<kivo::Unit> ZuveZaveComposite::set_all_effort_limit(double limit) {
  KIVO_HAND_OPERATION(set_all_effort_limit(limit));
}

#undef KIVO_HAND_OPERATION

ZuveZaveComposite::HandResult<JointDiagnostics> ZuveZaveComposite::get_all_diagnostics() {
  auto& s = *state_;
  if (s.closed.load()) return kivo::err(session_closed());
  std::lock_guard hand(s.hand_mutex);
  auto d = s.hand->get_all_diagnostics();
  if (!d) return kivo::err(std::move(d).error());
  JointDiagnostics out;
  for (std::size_t n = 0; n < ::kivo_hand::kJointCount; ++n) {
    // The device word holds the bits of a float, so they are reinterpreted and not converted:
    // 0x3F800000 becomes 1.0, where a numeric cast would give 1065353216.
    out.first[n] = std::bit_cast<float>(d->first[n]);
    out.second[n] = std::bit_cast<float>(d->second[n]);
    out.word[n] = d->word[n];
  }
  return out;
}

ZuveZaveComposite::HandResult<schemas::HandJointStates> ZuveZaveComposite::read_joint_state() {
  auto& s = *state_;
  if (s.closed.load()) return kivo::err(session_closed());
  std::lock_guard hand(s.hand_mutex);
  auto positions = s.hand->read_joint_positions();
  if (!positions) return kivo::err(std::move(positions).error());
  schemas::HandJointStates out;
  // Each reading carries the number 0, so readings cannot be ordered by seq; the timestamp is
  // taken once the read has returned.
  out.header.seq = 0;
  out.header.timestamp_us = composite_detail::wall_clock_us();
  out.position.assign(positions->begin(), positions->end());
  return out;
}

// Hands out a lease on the hand's one realtime controller, attaching it first if the slot is
// empty. With check_rate set, a request for a different rate than the active one is refused;
// without it the active rate is accepted.
ZuveZaveComposite::HandResult<RealtimeLease> ZuveZaveComposite::attach_realtime_controller(bool check_rate,
                                                                                           double rate_hz) {
  auto& s = *state_;
  if (s.closed.load()) return kivo::err(session_closed());
  // Held to the end of the function, so two callers cannot both find the slot empty and attach
  // twice. hand_mutex is taken inside it, and that order must be kept wherever both are held.
  std::lock_guard slot(s.slot_mutex);
  if (s.slot) {
    // The tolerance is about 2.2e-16, so the rates must in effect be equal: 500 against 500
    // passes, 500 against 1000 is refused.
    if (check_rate && std::abs(s.slot->rate_hz - rate_hz) > std::numeric_limits<double>::epsilon()) {
      return kivo::err(HandError(HandError::InvalidArgument{fmt::format(
          "a realtime controller is already active at {} Hz; close it (and any joint/states subscription that "
          "implicitly opened it) before attaching a {} Hz controller, or open the realtime controller before "
          "subscribing to joint/states",
          s.slot->rate_hz, rate_hz)}));
    }
    return composite_detail::lease_locked(state_, s.slot);
  }
  std::shared_ptr<::kivo_hand::RealtimeController> controller;
  {
    std::lock_guard hand(s.hand_mutex);
    auto attached = s.hand->attach_realtime(rate_hz);
    if (!attached) return kivo::err(std::move(attached).error());
    controller = std::move(*attached);
  }
  // Filled after the attach has succeeded, so a failed attempt leaves the slot empty and the next
  // call tries again.
  s.slot =
      std::make_shared<composite_detail::Attachment>(composite_detail::Attachment{std::move(controller), rate_hz, 0});
  return composite_detail::lease_locked(state_, s.slot);
}

ZuveZaveComposite::HandResult<kivo::Unit> ZuveZaveComposite::close_realtime_controller() {
  auto& s = *state_;
  if (s.closed.load()) return kivo::err(session_closed());
  std::lock_guard slot(s.slot_mutex);
  // The slot is emptied without looking at leases still out, so the next attach creates a new
  // controller and may choose another rate.
  s.slot.reset();
  std::lock_guard hand(s.hand_mutex);
  s.hand->detach_realtime();
  return kivo::Unit{};
}

// ---- observation ----------------------------------------------------------------------------

const std::string& ZuveZaveComposite::serial_number() const noexcept { return state_->serial_number; }
bool ZuveZaveComposite::state_stream_running() const noexcept { return state_->state_stream_running.load(); }
bool ZuveZaveComposite::tactile_drain_running() const noexcept { return state_->tactile_drain_running.load(); }
bool ZuveZaveComposite::tactile_attached() const noexcept { return composite_detail::tactile_attached(*state_); }

// Not the same as the closed flag: that one is set as disconnect begins, while the session can
// stay open until the last lease is gone. The lock means this call may wait for a running hand
// operation.
bool ZuveZaveComposite::hand_session_closed() const {
  std::lock_guard hand(state_->hand_mutex);
  return state_->hand_closed;
}

// Gives the rate requested when the controller was attached, not a measured one, and nullopt when
// none is attached.
std::optional<double> ZuveZaveComposite::realtime_rate() const {
  std::lock_guard slot(state_->slot_mutex);
  if (!state_->slot) return std::nullopt;
  return state_->slot->rate_hz;
}

}  // namespace kivo_sdk::devices::kivo_hand
