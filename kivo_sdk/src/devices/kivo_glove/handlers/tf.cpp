/*
 * Turns each palm IMU sample into a transform from the waist to the wrist. The orientation is
 * taken apart into roll, pitch and yaw, adjusted for the hand, and joined with a configurable
 * offset and a fixed turn for the side. The position is not measured: it comes from the parameter
 * store or from a constant for the side. Both parameters are read again for every sample, so a
 * change takes effect without a restart.
 */
#include "kivo_sdk/devices/kivo_glove/handlers/tf.hpp"

#include <cmath>
#include <numbers>
#include <utility>

#include "kivo_rt/broadcast.hpp"
#include "kivo_sdk/algorithms/hand_chain.hpp"
#include "kivo_sdk/devices/kivo_glove/model/hand_side.hpp"

namespace kivo_sdk::devices::kivo_glove::handlers::tf {

namespace {

using algorithms::Quatf;
using algorithms::rpy_quaternion;
using kivo_core::schemas::FrameTransform;
using kivo_core::schemas::FrameTransforms;
using kivo_core::schemas::ImuData;

constexpr float kHalfPi = std::numbers::pi_v<float> / 2;
// The default positions mirror each other in y, and the default offsets below turn opposite ways
// about z. The offsets are in degrees, like the parameter they stand in for.
constexpr std::array<float, 3> kRightPosition{0.1f, -0.15f, 0.05f};
constexpr std::array<float, 3> kLeftPosition{0.1f, 0.15f, 0.05f};
constexpr std::array<float, 3> kRightRpy{0, 0, 90};
constexpr std::array<float, 3> kLeftRpy{0, 0, -90};

// Hamilton product with the components in x, y, z, w order. It does not commute: the result turns
// by b first and then by a.
Quatf mul(const Quatf& a, const Quatf& b) {
  const auto [x1, y1, z1, w1] = a;
  const auto [x2, y2, z2, w2] = b;
  return {w1 * x2 + x1 * w2 + y1 * z2 - z1 * y2, w1 * y2 - x1 * z2 + y1 * w2 + z1 * x2,
          w1 * z2 + x1 * y2 - y1 * x2 + z1 * w2, w1 * w2 - x1 * x2 - y1 * y2 - z1 * z2};
}

}  // namespace

// Reads an array of exactly three numbers. Integers are accepted beside floats, so [0, 0, 90]
// works; a missing key, another length or a single element of another type gives nothing, never a
// partly filled result.
std::optional<std::array<float, 3>> three_numbers(const params::SdkParamStore& store, std::string_view key) {
  const params::TomlNode v = store.get(key);
  if (!v || !v->is_array()) return std::nullopt;
  const toml::array& a = *v->as_array();
  if (a.size() != 3) return std::nullopt;
  std::array<float, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    if (a[i].is_floating_point()) out[i] = static_cast<float>(a[i].as_floating_point()->get());
    else if (a[i].is_integer()) out[i] = static_cast<float>(a[i].as_integer()->get());
    else return std::nullopt;
  }
  return out;
}

// Returns roll, pitch and yaw in radians for a quaternion in x, y, z, w order. The formulas assume
// unit length, as the input is not normalised here.
std::array<float, 3> euler_of(const std::array<float, 4>& q) {
  const auto [x, y, z, w] = q;
  const float roll = std::atan2(2 * (y * z + w * x), 1 - 2 * (x * x + y * y));
  const float s = 2 * (w * y - x * z);
  // Rounding can push s just past 1, where asin would give NaN. Such a value is pinned to a
  // quarter turn with the sign of s: 1.0000001 gives +pi/2.
  const float pitch = std::abs(s) >= 1 ? std::copysign(kHalfPi, s) : std::asin(s);
  const float yaw = std::atan2(2 * (x * y + w * z), 1 - 2 * (y * y + z * z));
  return {roll, pitch, yaw};
}

FrameTransforms waist_to_wrist(const ImuData& palm, Handedness side, const std::string& wrist_frame,
                               const std::optional<std::array<float, 3>>& position,
                               const std::optional<std::array<float, 3>>& rpy_deg) {
  const bool right = side == Handedness::Right;
  const auto& o = palm.orientation;
  const auto [roll, pitch, yaw] =
      euler_of({static_cast<float>(o.x), static_cast<float>(o.y), static_cast<float>(o.z), static_cast<float>(o.w)});
  // For the left hand roll and pitch change sign and yaw is kept: (0.1, 0.2, 0.3) becomes (-0.1,
  // -0.2, 0.3).
  const Quatf q_imu = right ? rpy_quaternion(roll, pitch, yaw) : rpy_quaternion(-roll, -pitch, yaw);
  const Quatf q_side = rpy_quaternion(right ? -kHalfPi : kHalfPi, 0, 0);
  const std::array<float, 3> deg = rpy_deg.value_or(right ? kRightRpy : kLeftRpy);
  constexpr float kRad = std::numbers::pi_v<float> / 180;
  const Quatf q_off = rpy_quaternion(deg[0] * kRad, deg[1] * kRad, deg[2] * kRad);
  // Read from right to left: the side's quarter turn about x comes first, then the IMU
  // orientation, then the offset. Swapping factors gives a different wrist pose.
  const Quatf r = mul(mul(q_off, q_imu), q_side);

  FrameTransform t;
  t.timestamp_us = palm.header.timestamp_us;
  t.parent_frame_id = "waist";
  t.child_frame_id = wrist_frame;
  // Position and offset fall back separately, so one can be configured while the other keeps the
  // default for its side.
  t.translation = position.value_or(right ? kRightPosition : kLeftPosition);
  t.rotation = {r[0], r[1], r[2], r[3]};
  FrameTransforms out;
  out.transforms.push_back(std::move(t));
  return out;
}

kivo::Result<kivo_client::stream::StreamReceiver, SdkError> create(kivo_client::stream::StreamReceiver input,
                                                                   params::SdkParamStore::Ptr store,
                                                                   resource_table::DependencyValues values,
                                                                   const kivo::rt::Handle& runtime) {
  const model::HandSideEntry entry = hand_side_entry(values);
  const Handedness side = model::emf_tx_frame(entry).side;
  std::string wrist = model::tf_wrist_frame(entry);
  auto [tx, rx] = kivo::rt::broadcast::channel<kivo_client::stream::SharedBytes>(kOutputCapacity);
  runtime.spawn(run(std::move(input), std::move(tx), std::move(store), side, std::move(wrist)));
  return std::move(rx);
}

kivo::rt::Task<void> run(kivo_client::stream::StreamReceiver input, kivo_client::stream::StreamSender output,
                         params::SdkParamStore::Ptr store, Handedness side, std::string wrist_frame) {
  // The serial number is read before the store is moved into the callback below; afterwards the
  // pointer here is empty.
  std::string sn = store ? store->device_sn() : std::string();
  return run_glove_loop<ImuData>(std::move(input), std::move(output), std::move(sn), kTexts,
                                 [store = std::move(store), side, wrist = std::move(wrist_frame)](const ImuData& palm) {
                                   std::optional<std::array<float, 3>> position, rpy;
                                   if (store) {
                                     position = three_numbers(*store, kPositionKey);
                                     rpy = three_numbers(*store, kRpyKey);
                                   }
                                   return std::optional(waist_to_wrist(palm, side, wrist, position, rpy));
                                 });
}

}  // namespace kivo_sdk::devices::kivo_glove::handlers::tf
