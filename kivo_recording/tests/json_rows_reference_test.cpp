// Writes the JSON that the subscription receiver records for a few rows of
// fixed values, for tests/reference/check_json_rows.py, which holds the
// same values and reads the texts with Python's json module.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>

#include "receiver_rig.hpp"

namespace kivo_recording::testing {
namespace {

namespace schemas = kivo_core::schemas;
using schema_dispatch::kPayloadOps;

// Sends one value through the receiver as postcard bytes and takes the JSON text it produced. The
// text is stored as a string and not parsed, so the exact spelling of numbers survives. A missing
// source timestamp becomes null, which keeps the key in each row.
template <class T>
nlohmann::json row(const char* name, const T& value) {
  auto fed = subscription_fed(kPayloadOps<T>, 2);
  fed.send(postcard_of(value));
  const auto got = receive(*fed.rx);
  const auto& m = message_of(got);
  return {{"type", name},
          {"json", text_of(m.json)},
          {"source_ns", m.source_timestamp_ns ? nlohmann::json(*m.source_timestamp_ns) : nlohmann::json()}};
}

TEST(JsonRowsReference, WriteCases) {
  const char* out = std::getenv("KIVO_RECORDING_JSON_ROWS_OUT");
  if (!out) GTEST_SKIP() << "run by tests/reference/check_json_rows.py";
  schemas::JointState js{};
  js.cycle_id = 7;
  js.num_joints = 2;
  js.joints.push_back(
      {1, 0, 0.1f, -2.5f, 1.5e-7f, 3.4028235e38f, std::numeric_limits<float>::quiet_NaN(), 4000000000u});
  // The joints cover float edge cases: negative zero, 2^24, and NaN and infinity, for which JSON
  // has no number.
  js.joints.push_back({2, 255, 1.0f / 3.0f, -0.0f, 16777216.0f, 1e10f, std::numeric_limits<float>::infinity(), 0});
  schemas::ImuData imu{};
  imu.header = {9, 1234, "imu \"palm\""};
  imu.orientation = {0.1, -0.7, 1.0 / 3.0, 0.71};
  imu.angular_velocity = {1e-300, -1.5e300, 0.0};
  imu.linear_acceleration = {9.81, -0.0, 2.5};
  imu.orientation_covariance[4] = 0.25;
  nlohmann::json cases = nlohmann::json::array();
  cases.push_back(row("JointState", js));
  cases.push_back(row("ImuData", imu));
  cases.push_back(row("Vec<f32>", schemas::Vec<float>{0.1f, 1.0f / 3.0f, -0.0f, 16777216.0f, 1.5e-7f}));
  // Covers a quote, a backslash, a newline, a control character, and UTF-8 sequences of three and
  // four bytes.
  cases.push_back(row("String", schemas::String("a\"b\\\n\x01 \xe4\xb8\xad\xf0\x9f\x98\x80")));
  cases.push_back(row("bool", true));
  // The smallest 64-bit value; its magnitude does not fit a signed literal, so it is written as a
  // subtraction.
  cases.push_back(row("i64", std::int64_t{-9223372036854775807LL - 1}));
  std::ofstream(out) << cases.dump();
}

}  // namespace
}  // namespace kivo_recording::testing
