/*
 * Records a calibration bag by pairing each tactile frame with the latest hand pose. The function
 * run subscribes to both streams and starts one receive task for each on a small runtime; the
 * tasks feed a shared CollectState, which filters, pairs and stores the frames. Meanwhile run
 * waits on the request's clock and reports progress until time is up, the caller cancels or the
 * state stops. It then stops and joins both tasks before it takes the lists, checks them and
 * writes the bag.
 */
#include "kivo_sdk/tactile/collect.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>

#include "kivo_rt/log.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_rt/select.hpp"
#include "kivo_sdk/home/layout.hpp"
#include "kivo_sdk/hub/subscription.hpp"
#include "kivo_sdk/runtimes/sdk_runtimes.hpp"

namespace kivo_sdk::tactile {
namespace {

namespace tc = kivo_tactile_calibrator;
using kivo_core::schemas::String;

using hub::SubscriptionSource;

// Adapts a glove to the CollectDevice interface, so that run depends on neither the device class
// nor its topic names. Each subscription is wrapped as a MessageSource, and a failed subscribe is
// passed on as its error.
class GloveCollectDevice final : public CollectDevice {
 public:
  explicit GloveCollectDevice(device::KivoDevice::Ptr glove) : glove_(std::move(glove)) {}
  std::string serial_number() const override { return glove_->serial_number(); }
  kivo::Result<std::string, SdkError> hand_side() const override { return glove_->get<String>("hand_side"); }
  kivo::Result<std::unique_ptr<MessageSource<HandJointAngles>>, SdkError> subscribe_pose() const override {
    auto sub = KIVO_TRY(glove_->subscribe<HandJointAngles>("hand_joint_angles"));
    return std::unique_ptr<MessageSource<HandJointAngles>>(
        std::make_unique<SubscriptionSource<HandJointAngles>>(std::move(sub)));
  }
  kivo::Result<std::unique_ptr<MessageSource<TactileFrame>>, SdkError> subscribe_tactile() const override {
    auto sub = KIVO_TRY(glove_->subscribe<TactileFrame>("tactile"));
    return std::unique_ptr<MessageSource<TactileFrame>>(
        std::make_unique<SubscriptionSource<TactileFrame>>(std::move(sub)));
  }

 private:
  device::KivoDevice::Ptr glove_;
};

// Bytes a base-128 varint takes, at 7 bits per byte: 127 needs 1, 128 needs 2. Zero still takes 1.
std::size_t varint_len(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// "YYYY-MM-DDTHH:MM:SSZ" of now; a clock before 1970 reads as its start.
std::string utc_now_text() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Clamped so that gmtime_r is not given a negative time.
  const std::time_t t = secs < 0 ? 0 : static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// Whole seconds and the rest are converted apart and added as doubles, and only the sum is
// narrowed to float: 1.5 s is 1 + 500000000 / 1e9.
float seconds_f32(execute::ExecutorClock::Duration d) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - whole);
  return static_cast<float>(static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9);
}

// One frame adds a double timestamp, a double per joint and a float per taxel.
constexpr std::uint64_t kFrameBytes = 8 + 8 * tc::kJoints + 4 * tc::kTaxels;

// The size of a bag of `n` frames whose empty form (four one-byte lengths:
// frames and the three lists) takes `empty` bytes.
std::uint64_t bag_bytes(std::uint64_t empty, std::uint64_t n) {
  // The four one-byte lengths of the empty bag are taken off and replaced by their real sizes. The
  // term for n counts twice, once for the frame count and once for the timestamp list; with n =
  // 200 those two take 2 bytes each.
  return empty - 4 + 2 * varint_len(n) + varint_len(n * tc::kJoints) + varint_len(n * tc::kTaxels) + n * kFrameBytes;
}

SdkError collect_error(std::string_view chain) { return SdkError::Internal{fmt::format("tactile collect: {}", chain)}; }

// The range of the finite values; none without one.
std::optional<float> finite_range(std::span<const float> values) {
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  bool any = false;
  for (float v : values) {
    if (!std::isfinite(v)) continue;
    any = true;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  // Without this the result would be minus infinity when no value is finite.
  if (!any) return std::nullopt;
  return hi - lo;
}

}  // namespace

std::unique_ptr<CollectDevice> glove_collect_device(device::KivoDevice::Ptr glove) {
  return std::make_unique<GloveCollectDevice>(std::move(glove));
}

// True once one joint moves by more than 1e-4 over the recording. The values lie frame by frame,
// so joint j of frame f is at f * J + j. No frames, or a list too short for the given count, reads
// as not varying, and so does a single frame.
bool joints_vary(std::span<const double> qpos, std::size_t frames) {
  constexpr std::size_t J = tc::kJoints;
  if (frames == 0 || qpos.size() < frames * J) return false;
  for (std::size_t j = 0; j < J; ++j) {
    double lo = qpos[j], hi = qpos[j];
    for (std::size_t f = 1; f < frames; ++f) {
      lo = std::min(lo, qpos[f * J + j]);
      hi = std::max(hi, qpos[f * J + j]);
    }
    if (hi - lo > 1e-4) return true;
  }
  return false;
}

// For step 2 and pose "fist", no output gives base/step2_fist.bag, the output "run1" gives
// base/run1/step2_fist.bag, and "a.bag" gives base/a.bag. An absolute output does not use the
// base.
std::filesystem::path collect_bag_path(const std::filesystem::path& base, std::uint32_t step, std::string_view pose,
                                       const std::optional<std::string>& output) {
  const std::string name = fmt::format("step{}_{}.bag", step, pose);
  if (!output) return base / name;
  std::filesystem::path p(*output);
  if (p.is_relative()) p = base / p;
  if (p.extension() == ".bag") return p;
  return p / name;
}

std::uint64_t bag_bytes_for(std::string_view pose, std::string_view hand_side, std::size_t frames) {
  tc::CalibrationBag empty;
  empty.pose = std::string(pose);
  empty.hand_side = std::string(hand_side);
  // Stands in for the real time, which has the same 20 characters, so the measured size holds for
  // a recorded bag.
  empty.recorded_at = "1970-01-01T00:00:00Z";
  return bag_bytes(tc::encode_calibration_bag(empty).size(), frames);
}

CollectState::CollectState(std::uint64_t max_bag_bytes, std::uint64_t base_bag_bytes)
    : max_bag_bytes_(max_bag_bytes), base_bag_bytes_(base_bag_bytes) {}

// Keeps only the newest pose, for on_tactile to pair with. A message with fewer than five fingers
// counts as received but leaves the previous pose in place.
void CollectState::on_pose(const HandJointAngles& msg) {
  if (pose_rx.fetch_add(1) == 0) KIVO_INFO(kCollectLogTarget, "collect: first pose frame received");
  if (msg.fingers.size() < 5) return;
  PoseSnapshot snap;
  for (std::size_t f = 0; f < 5; ++f) {
    for (std::size_t j = 0; j < 4; ++j) snap.q[f * 4 + j] = msg.fingers[f].angles[j];
  }
  snap.timestamp_us = msg.header.timestamp_us;
  // The snapshot is complete before the lock is taken, so on_tactile can never copy a half-filled
  // pose.
  std::lock_guard lock(pose_mu_);
  pose_ = snap;
}

// Takes one tactile frame through the checks of size, pose, age, order and bag size, in that
// order, and stores it only if it passes them all. Each drop returns before a list is touched,
// which keeps the three lists in step.
void CollectState::on_tactile(const TactileFrame& frame) {
  if (tactile_rx.fetch_add(1) == 0) KIVO_INFO(kCollectLogTarget, "collect: first tactile frame received");
  if (frame.data.size() != tc::kTaxels) {
    drop_dim.fetch_add(1);
    // The exchange lets only the first such frame log; the counter goes on counting the others.
    if (!logged_dim_.exchange(true)) {
      KIVO_ERROR(kCollectLogTarget,
                 "collect: tactile frame len {} != expected {} (24x31) — incompatible device/recording (legacy "
                 "768?); rejecting all such frames",
                 frame.data.size(), tc::kTaxels);
    }
    return;
  }
  std::optional<PoseSnapshot> pose;
  {
    // The pose is copied out, so the pose task is not held up while the frame is processed.
    std::lock_guard lock(pose_mu_);
    pose = pose_;
  }
  if (!pose) {
    drop_no_pose.fetch_add(1);
    return;
  }
  const std::uint64_t e = frame.header.timestamp_us;
  // The smaller stamp is subtracted from the larger, as an unsigned difference the other way would
  // wrap. The pose may be older or newer than the frame.
  const std::uint64_t gap = e > pose->timestamp_us ? e - pose->timestamp_us : pose->timestamp_us - e;
  // A pose stamped 0 counts as stale, even when the frame's own stamp is close to 0.
  if (pose->timestamp_us == 0 || gap > kPairWindowUs) {
    drop_stale.fetch_add(1);
    return;
  }
  const auto es = static_cast<std::int64_t>(e);
  // Stored timestamps must rise strictly. These drops have no counter, so they do not show in the
  // drop numbers of the outcome.
  if (es <= last_accepted_) {
    if (!warned_order_) {
      warned_order_ = true;
      KIVO_WARN(kCollectLogTarget,
                "collect: dropping non-monotonic tactile timestamp {} <= {} (duplicate or reversed); further such "
                "drops silenced",
                e, last_accepted_);
    }
    return;
  }
  const std::size_t frames = [&] {
    std::lock_guard lock(t_mu_);
    return t_.size();
  }();
  // The bag must stay readable: a frame that would pass its limit ends the recording.
  if (bag_bytes(base_bag_bytes_, frames + 1) > max_bag_bytes_) {
    if (!full_.exchange(true)) {
      KIVO_WARN(kCollectLogTarget,
                "collect: bag would pass {} bytes after {} frames; ending the recording early and keeping them",
                max_bag_bytes_, frames);
    }
    // A plain stop and not fail, so that run goes on to save the frames gathered so far.
    stop();
    return;
  }
  last_accepted_ = es;
  if (!t0_) t0_ = es;
  {
    std::lock_guard lock(t_mu_);
    // Seconds since the first accepted frame: with a first stamp of 5000000, the stamp 5020000
    // becomes 0.02.
    t_.push_back(static_cast<double>(es - *t0_) * 1e-6);
  }
  {
    std::lock_guard lock(qpos_mu_);
    qpos_.insert(qpos_.end(), pose->q.begin(), pose->q.end());
  }
  {
    std::lock_guard lock(pressure_mu_);
    // A negative reading becomes NaN and is not left out, so each frame keeps its full number of
    // taxels. finite_range skips NaN, and the check in run refuses only infinities.
    for (float v : frame.data) pressure_.push_back(v < 0.0f ? std::numeric_limits<float>::quiet_NaN() : v);
  }
}

void CollectState::fail(std::string message) {
  {
    std::lock_guard lock(failure_mu_);
    // The first failure is kept; later ones are often only its consequence.
    if (!failure_) failure_ = std::move(message);
  }
  stop();
}

void CollectState::stop() {
  stop_flag_.store(true);
  // Cancelling the token wakes a receive task that waits on a silent stream, which setting the
  // flag alone would not do.
  stop_token_.cancel();
}

std::optional<std::string> CollectState::failure() const {
  std::lock_guard lock(failure_mu_);
  return failure_;
}

// Used by run for progress while the tactile task is still adding frames, hence the lock.
std::uint32_t CollectState::paired() const {
  std::lock_guard lock(t_mu_);
  return static_cast<std::uint32_t>(std::min<std::size_t>(t_.size(), UINT32_MAX));
}

// Moves the lists out under three separate locks, so they match each other only when no task is
// adding frames. Call it after both receive tasks have been joined.
CollectState::Lists CollectState::take_lists() {
  Lists out;
  {
    std::lock_guard lock(t_mu_);
    out.t = std::move(t_);
  }
  {
    std::lock_guard lock(qpos_mu_);
    out.qpos = std::move(qpos_);
  }
  {
    std::lock_guard lock(pressure_mu_);
    out.pressure = std::move(pressure_);
  }
  return out;
}

namespace {

// Hands each message of one stream to the state until the collection stops
// or the stream ends; an ended stream fails the collection.
template <class T>
kivo::rt::Task<void> receive_task(std::unique_ptr<MessageSource<T>> source, std::shared_ptr<CollectState> state,
                                  const char* stream, std::atomic<std::uint64_t> CollectState::*rx,
                                  void (CollectState::*on_message)(const T&)) {
  // Refers into the state, which the coroutine's own shared pointer keeps alive to the end.
  const std::atomic<std::uint64_t>& received = (*state).*rx;
  while (!state->stopped()) {
    auto got = co_await kivo::rt::select_biased(state->stop_token().cancelled(), source->next());
    // Index 0 is the stop token and index 1 the next message. A requested stop is a normal end and
    // records no failure.
    if (got.index() == 0) break;
    auto msg = std::get<1>(std::move(got));
    if (!msg) {
      const std::string text =
          fmt::format("{} stream ended after {} frame(s): {}", stream, received.load(), msg.error().to_string());
      KIVO_WARN(kCollectLogTarget, "collect: {}", text);
      // This also stops the other stream's task, and the wait loop in run sees it at its next
      // pass.
      state->fail(text);
      break;
    }
    ((*state).*on_message)(*msg);
  }
  KIVO_INFO(kCollectLogTarget, "collect: {} task exit rx={}", stream, received.load());
}

}  // namespace

kivo::rt::Task<void> pose_task(std::unique_ptr<MessageSource<HandJointAngles>> source,
                               std::shared_ptr<CollectState> state) {
  return receive_task(std::move(source), std::move(state), "pose", &CollectState::pose_rx, &CollectState::on_pose);
}

kivo::rt::Task<void> tactile_task(std::unique_ptr<MessageSource<TactileFrame>> source,
                                  std::shared_ptr<CollectState> state) {
  return receive_task(std::move(source), std::move(state), "tactile", &CollectState::tactile_rx,
                      &CollectState::on_tactile);
}

// Blocks the calling thread for the whole recording. Events are emitted from this thread, and a
// failure on the way returns an error before the bag is written.
kivo::Result<CollectOutcome, SdkError> run(const CollectDevice& glove, const CollectRequest& request) {
  using namespace std::chrono_literals;
  const std::string sn = glove.serial_number();
  const auto base = KIVO_TRY(home::user_calibration_data_dir(request.user_id, sn));
  const std::filesystem::path bag_path = collect_bag_path(base, request.step, request.pose, request.output);
  auto emit = [&](CollectEvent e) {
    if (request.on_event) request.on_event(e);
  };

  std::string hand_side = "unknown";
  if (auto side = glove.hand_side(); side) {
    hand_side = *side;
  } else {
    // An unreadable side does not end the collection; the bag is then marked "unknown".
    KIVO_WARN(kCollectLogTarget, "collect: hand_side get failed: {}; defaulting unknown", side.error());
  }
  KIVO_INFO(kCollectLogTarget, "collect: hand_side={}", hand_side);
  emit({CollectEvent::Status{"ready"}});

  tc::CalibrationBag empty;
  empty.pose = request.pose;
  empty.hand_side = hand_side;
  empty.recorded_at = "1970-01-01T00:00:00Z";
  // The empty bag is encoded with this recording's pose and side, so the size limit accounts for
  // their lengths.
  auto state = std::make_shared<CollectState>(request.max_bag_bytes, tc::encode_calibration_bag(empty).size());
  KIVO_INFO(kCollectLogTarget, "collect: subscribing hand_joint_angles");
  // Both subscriptions are made before the runtime, so a refused one returns with no task to stop.
  auto pose_source = glove.subscribe_pose();
  if (!pose_source) {
    return kivo::err(collect_error(fmt::format("subscribe hand_joint_angles: {}", pose_source.error())));
  }
  KIVO_INFO(kCollectLogTarget, "collect: subscribing tactile");
  auto tactile_source = glove.subscribe_tactile();
  if (!tactile_source) {
    return kivo::err(collect_error(fmt::format("subscribe tactile: {}", tactile_source.error())));
  }

  auto rt = runtimes::tactile_collect_runtime();
  if (!rt) return kivo::err(collect_error(fmt::format("build collection runtime: {}", rt.error().message)));
  auto pose_job = rt->spawn(pose_task(std::move(*pose_source), state));
  auto tactile_job = rt->spawn(tactile_task(std::move(*tactile_source), state));

  // The recording time, on the request's clock.
  const execute::ExecutorClock& clock = *request.clock;
  const auto duration = std::chrono::duration_cast<execute::ExecutorClock::Duration>(
      std::chrono::duration<double>(static_cast<double>(request.seconds)));
  const auto start = clock.now();
  auto last_progress = start;
  bool cancelled = false;
  for (;;) {
    const auto elapsed = clock.now() - start;
    // Time is checked before cancellation, so a cancel that arrives once the time is up no longer
    // discards the recording.
    if (elapsed >= duration) break;
    if (request.cancelled && request.cancelled()) {
      cancelled = true;
      break;
    }
    if (state->stopped()) break;
    // Sleeps 200 ms at most, so that a cancel or a stopped state is noticed soon, and less near
    // the end: with 1.4 s of 1.5 s gone it sleeps 100 ms.
    clock.sleep_blocking(std::min<execute::ExecutorClock::Duration>(200ms, duration - elapsed));
    const auto now = clock.now();
    if (now - last_progress >= 1s) {
      last_progress = now;
      emit({CollectEvent::Progress{seconds_f32(now - start), state->paired(), state->drop_no_pose.load(),
                                   state->drop_stale.load()}});
    }
  }

  // Must come before the waits, or a task whose stream keeps delivering would never end.
  state->stop();
  auto pose_joined = kivo::rt::wait_blocking(pose_job);
  auto tactile_joined = kivo::rt::wait_blocking(tactile_job);

  // Looked at before cancellation, so a broken stream is reported even if the caller cancelled
  // too.
  if (auto failed = state->failure()) {
    KIVO_INFO(kCollectLogTarget, "collect: stream failed, skipping bag write");
    return kivo::err(collect_error(*failed));
  }
  // There are two layers to check: the wait itself may fail, and so may the task it waited for. An
  // empty task message reads as a cancelled task.
  auto join_text = [](const auto& joined) -> std::optional<std::string> {
    if (!joined) return joined.error().message;
    if (!*joined) return joined->error().message.empty() ? std::string("task cancelled") : joined->error().message;
    return std::nullopt;
  };
  if (auto why = join_text(pose_joined)) {
    return kivo::err(collect_error(fmt::format("pose subscriber task failed: {}", *why)));
  }
  if (auto why = join_text(tactile_joined)) {
    return kivo::err(collect_error(fmt::format("tactile subscriber task failed: {}", *why)));
  }
  if (cancelled) {
    KIVO_INFO(kCollectLogTarget, "collect: cancelled, skipping bag write");
    return kivo::err(collect_error("collection cancelled before duration elapsed"));
  }

  // Both tasks have ended, so the three lists belong to the same frames.
  CollectState::Lists lists = state->take_lists();
  const std::size_t frames = lists.t.size();
  const std::uint64_t no_pose = state->drop_no_pose.load();
  const std::uint64_t stale = state->drop_stale.load();
  const std::uint64_t dim = state->drop_dim.load();
  KIVO_INFO(kCollectLogTarget, "collect: recording done frames={} drop_no_pose={} drop_stale={} drop_dim={}", frames,
            no_pose, stale, dim);
  if (frames < kMinAlignedFrames) {
    return kivo::err(collect_error(fmt::format(
        "only {} aligned frames captured — pose pipeline may be stale, or tactile is an incompatible size "
        "(drop_no_pose={}, drop_stale={}, drop_dim={} — drop_dim>0 means non-744 tactile, e.g. legacy 768 firmware)",
        frames, no_pose, stale, dim)));
  }
  emit({CollectEvent::Status{"saving"}});

  CollectOutcome out;
  out.bag_path = bag_path;
  out.tactile_rx = state->tactile_rx.load();
  out.pose_rx = state->pose_rx.load();
  out.drop_no_pose = no_pose;
  out.drop_stale = stale;
  out.drop_dim = dim;
  out.paired_frames = static_cast<std::uint32_t>(std::min<std::size_t>(frames, UINT32_MAX));
  // With 10 frames lacking a pose and 20 stale out of 1000 received, this is 0.03. No frames
  // received gives 0 and avoids the division.
  out.drop_fraction =
      out.tactile_rx == 0 ? 0.0f : static_cast<float>(static_cast<double>(no_pose + stale + dim) / out.tactile_rx);
  const auto range = finite_range(lists.pressure);
  out.tactile_dynamic_range = range.value_or(0.0f);
  // No finite reading at all counts as flat too, although the range is then reported as 0.
  out.tactile_flat = !range || *range < 1e-6f;
  out.joints_moved = joints_vary(lists.qpos, frames);

  for (std::size_t i = 0; i < lists.t.size(); ++i) {
    if (!std::isfinite(lists.t[i])) {
      return kivo::err(collect_error(fmt::format("bag frame validation: non-finite timestamp at frame {}", i)));
    }
  }
  for (std::size_t i = 0; i < lists.qpos.size(); ++i) {
    if (!std::isfinite(lists.qpos[i])) {
      return kivo::err(collect_error(fmt::format("bag frame validation: non-finite joint value at qpos index {}", i)));
    }
  }
  for (std::size_t i = 0; i < lists.pressure.size(); ++i) {
    // NaN is let through here, since on_tactile writes it for negative readings.
    if (std::isinf(lists.pressure[i])) {
      return kivo::err(collect_error(fmt::format("bag frame validation: infinite pressure at taxel index {}", i)));
    }
  }

  tc::CalibrationBag bag;
  bag.pose = request.pose;
  bag.hand_side = hand_side;
  bag.recorded_at = utc_now_text();
  bag.frames = out.paired_frames;
  bag.t = std::move(lists.t);
  bag.qpos = std::move(lists.qpos);
  bag.pressure = std::move(lists.pressure);
  if (auto valid = tc::validate_calibration_bag(bag); !valid) {
    return kivo::err(collect_error(fmt::format("bag validate: {}", valid.error().to_string())));
  }
  KIVO_INFO(kCollectLogTarget, "collect: writing bag to {}", bag_path.string());
  if (auto written = tc::write_calibration_bag(bag_path, bag); !written) {
    return kivo::err(collect_error(fmt::format("bag write: {}", written.error().to_string())));
  }
  KIVO_INFO(kCollectLogTarget, "collect: bag written");
  return out;
}

}  // namespace kivo_sdk::tactile
