/*
 * Pins the table that decides which parameters a named operation accepts and which devices may run
 * it. A name is looked up in the table; one without a row, such as reboot, counts as a device
 * action that takes no parameters and has no device restriction. Both checks return a Result, and
 * the tests compare the full error text, so the wording and the order of listed names are fixed
 * here too.
 */
#include "kivo_sdk/execute/operation_table.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kivo_sdk::execute {
namespace {

// Each name gets the same bool value, so the cases exercise names only: seconds_per_pose passes
// with a bool, which shows that validation does not look at value types.
OperationParams params(std::initializer_list<const char*> names) {
  OperationParams out;
  for (const char* n : names) out.emplace(n, params::ParamValue::from_bool(true));
  return out;
}

// Folds success and failure into one string, so a case can state either outcome in a single field.
std::string text_of(const kivo::Result<kivo::Unit, SdkError>& r) { return r ? "ok" : r.error().to_string(); }

TEST(OperationTableTest, ThreeGloveRows) {
  ASSERT_EQ(operation_rows().size(), 3u);
  for (const char* name : {"calibrate", "calibrate_tactile", "calibrate_imu_mount"}) {
    const auto* row = operation_row(name);
    ASSERT_NE(row, nullptr) << name;
    EXPECT_EQ(row->name, name);
    EXPECT_TRUE(row->required.empty()) << name;
    ASSERT_EQ(row->device_types.size(), 1u) << name;
    EXPECT_EQ(row->device_types[0], 1u) << name;
  }
  EXPECT_EQ(operation_row("reboot"), nullptr);
  // Lookup is case-sensitive: a capital letter is enough to miss the row.
  EXPECT_EQ(operation_row("Calibrate"), nullptr);
}

TEST(OperationTableTest, ParameterNames) {
  struct Case {
    const char* operation;
    OperationParams given;
    const char* expected;
  };
  // Only the offending name is reported: given epochs and epoch, the error names epoch and then
  // lists what is allowed. Without a row, the given names are listed in sorted order, so b, a
  // comes out as a, b.
  const Case cases[] = {
      {"calibrate_tactile", params({"seconds_per_pose", "epochs", "install", "sensitivity"}), "ok"},
      {"calibrate_tactile", {}, "ok"},
      {"calibrate_tactile", params({"epochs", "epoch"}),
       "Internal error: Unknown parameter 'epoch' for operation 'calibrate_tactile', allowed: [\"seconds_per_pose\", "
       "\"epochs\", \"install\", \"sensitivity\"]"},
      {"calibrate", params({"skip_constraints", "hand_profile", "recording_source", "include_quality_metrics"}), "ok"},
      {"calibrate_imu_mount", params({"fingers", "palm", "rho", "grav_up_sign", "step_timeout_s"}), "ok"},
      {"calibrate_imu_mount", params({"seconds_per_pose"}),
       "Internal error: Unknown parameter 'seconds_per_pose' for operation 'calibrate_imu_mount', allowed: "
       "[\"fingers\", \"palm\", \"rho\", \"grav_up_sign\", \"step_timeout_s\"]"},
      {"reboot", {}, "ok"},
      {"reboot", params({"x"}), "Internal error: Operation 'reboot' does not accept parameters, got: [\"x\"]"},
      {"reboot", params({"b", "a"}),
       "Internal error: Operation 'reboot' does not accept parameters, got: [\"a\", \"b\"]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(validate_operation_params(c.operation, c.given)), c.expected) << c.operation;
  }
}

TEST(OperationTableTest, DeviceTypes) {
  EXPECT_EQ(text_of(check_operation_supported("calibrate", true, 1)), "ok");
  // The device is printed as two hex digits and the supported types in decimal, hence 0x02 beside
  // [1].
  EXPECT_EQ(text_of(check_operation_supported("calibrate", true, 2)),
            "Unsupported operation: Operation 'calibrate' is not supported by device 0x02. Supported devices: [1]");
  EXPECT_EQ(text_of(check_operation_supported("calibrate_imu_mount", true, 0xAB)),
            "Unsupported operation: Operation 'calibrate_imu_mount' is not supported by device 0xAB. Supported "
            "devices: [1]");
  // When the device type is unknown, an operation with a device list is refused rather than tried.
  EXPECT_EQ(text_of(check_operation_supported("calibrate", false, 0)),
            "Unsupported operation: Cannot determine device type for operation 'calibrate'. Device info unavailable.");
  // Device actions run on any device, known or not.
  EXPECT_EQ(text_of(check_operation_supported("reboot", false, 0)), "ok");
  EXPECT_EQ(text_of(check_operation_supported("reboot", true, 2)), "ok");
}

TEST(OperationTableTest, OutcomeData) {
  EXPECT_EQ(ExecuteOutcome::no_data().data(), std::nullopt);
  EXPECT_EQ(ExecuteOutcome::with_data("calibrate", "{\"ok\":true}").data(), "{\"ok\":true}");
}

}  // namespace
}  // namespace kivo_sdk::execute
