/*
 * Checks how an SDK error becomes a C status plus a text for the calling thread.
 * `report_sdk_error` returns the status and stores the display text, which `kivo_last_error` then
 * gives back. One test walks the whole variant at compile time against a status table; the others
 * cover the results that depend on an error's contents.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <variant>

#include "frame/call_frame.hpp"
#include "kivo_sdk/error/sdk_error.hpp"
#include "kivo_sdk_c.h"

namespace kivo_sdk_c {
namespace {

using kivo_sdk::SdkError;

// The C status of each SdkError variant, in declaration order.
constexpr int32_t kStatusByVariant[] = {
    KIVO_ERR_NOT_FOUND,     // DeviceNotFound
    KIVO_ERR_INTERNAL,      // DeviceMismatch
    KIVO_ERR_INTERNAL,      // AmbiguousPath
    KIVO_ERR_INTERNAL,      // InvalidPathFormat
    KIVO_ERR_NOT_FOUND,     // PathNotFound
    KIVO_ERR_NOT_FOUND,     // ParamNotSet
    KIVO_ERR_INTERNAL,      // SchemaMismatch
    KIVO_ERR_INTERNAL,      // ProfileRequired
    KIVO_ERR_INTERNAL,      // DependencyNotMet
    KIVO_ERR_ALGORITHM,     // AlgorithmError
    KIVO_ERR_DISCONNECTED,  // Disconnected
    KIVO_ERR_TIMEOUT,       // ConnectionTimeout
    KIVO_ERR_TIMEOUT,       // OperationTimeout
    KIVO_ERR_PROTOCOL,      // SerializeError
    KIVO_ERR_PROTOCOL,      // DeserializeError
    KIVO_ERR_INTERNAL,      // NoData
    KIVO_ERR_DISCONNECTED,  // StreamClosed
    KIVO_ERR_UNSUPPORTED,   // UnsupportedOperation
    KIVO_ERR_INTERNAL,      // InvalidDeviceName
    KIVO_ERR_UNSUPPORTED,   // AccessDenied
    KIVO_ERR_INTERNAL,      // ClockJump
    KIVO_ERR_INTERNAL,      // InvalidConfig
    KIVO_ERR_INVALID_DATA,  // InvalidData
    KIVO_ERR_INTERNAL,      // Internal
    KIVO_ERR_INTERNAL,      // UpgradeAlreadyInProgress
    KIVO_ERR_INTERNAL,      // TactileCalibrationAlreadyInProgress
    KIVO_ERR_INTERNAL,      // ExecuteError
    KIVO_ERR_INTERNAL,      // AmbiguousHandedness
    KIVO_ERR_INTERNAL,      // SessionAlreadyExists
    KIVO_ERR_NODE_OFFLINE,  // NodeOffline
};

using Variant = kivo_sdk::sdk_error::Variant;
// A variant added without a status stops the build here. Only the count is compared, so the table
// has to follow the declaration order by hand.
static_assert(std::variant_size_v<Variant> == std::size(kStatusByVariant));

// The payload is value-initialized, so the table holds the status of each variant with empty
// fields; `CancelledCalibrationsOnly` covers filled ones.
template <std::size_t I>
SdkError variant_at() {
  return SdkError{std::variant_alternative_t<I, Variant>{}};
}

// The fold over the comma operator runs one lambda per index, in order. `I` has to be a
// compile-time constant because it selects the variant's type.
template <std::size_t... I>
void check_all(std::index_sequence<I...>) {
  (
      [] {
        const SdkError e = variant_at<I>();
        SCOPED_TRACE(std::string(e.name()));
        // A new thread starts with an empty slot, so a text left by the previous variant cannot
        // satisfy the checks.
        std::thread t([&] {
          EXPECT_EQ(report_sdk_error(e), kStatusByVariant[I]);
          ASSERT_NE(kivo_last_error(), nullptr);
          EXPECT_EQ(std::string(kivo_last_error()), e.to_string());
        });
        t.join();
      }(),
      ...);
}

TEST(ReportSdkError, EveryVariantGivesItsStatusAndDisplayText) {
  check_all(std::make_index_sequence<std::variant_size_v<Variant>>{});
}

TEST(ReportSdkError, CancelledCalibrationsOnly) {
  struct Case {
    const char* operation;
    std::uint32_t code;
    int32_t status;
  };
  // Operation and code both decide: the third case fails on the operation, the fourth on the code,
  // and both fall back to the internal status.
  const Case cases[] = {
      {"calibrate", 0x4103, KIVO_ERR_CANCELLED},
      {"calibrate_tactile", 0x4103, KIVO_ERR_CANCELLED},
      {"calibrate_imu_mount", 0x4103, KIVO_ERR_INTERNAL},
      {"calibrate", 0x4102, KIVO_ERR_INTERNAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    const SdkError e = SdkError::ExecuteError{c.operation, c.code, "stopped"};
    EXPECT_EQ(report_sdk_error(e), c.status);
    EXPECT_EQ(std::string(kivo_last_error()), e.to_string());
  }
}

TEST(ReportSdkError, TextWithNulBecomesTheNulNotice) {
  // The length 3 keeps the NUL inside the path. Only the text is replaced; the status is still
  // that of the variant.
  EXPECT_EQ(report_sdk_error(SdkError::PathNotFound{std::string("a\0b", 3)}), KIVO_ERR_NOT_FOUND);
  EXPECT_STREQ(kivo_last_error(), "<error contained NUL>");
}

}  // namespace
}  // namespace kivo_sdk_c
