// The text rules of connect (device names, address forms, hand side of a
// serial number), the options handed to the device client and the close
// reason table of telemetry.
#include <gtest/gtest.h>

#include "kivo_sdk/manager/address_rules.hpp"
#include "kivo_sdk/manager/connect_target.hpp"
#include "kivo_sdk/manager/manager_telemetry.hpp"

namespace kivo_sdk::manager {
namespace {

// A name with both forbidden characters, "a/b.c", gets the '/' message, so the slash is reported
// ahead of the dot. Leading underscores, spaces, '#' and non-ASCII text all pass.
TEST(DeviceNameRules, Table) {
  struct Case {
    const char* name;
    const char* reason;  // nullptr: valid
  };
  const Case cases[] = {
      {"", "device name cannot be empty"},
      {"a/b", "device name cannot contain '/' character"},
      {"glove.left", "device name cannot contain '.' character"},
      {"a/b.c", "device name cannot contain '/' character"},
      {"__global__", nullptr},
      {"Left Hand #1", nullptr},
      {"手套", nullptr},
  };
  for (const auto& c : cases) {
    auto r = validate_device_name(c.name);
    if (!c.reason) {
      EXPECT_TRUE(r.ok()) << c.name;
      continue;
    }
    // An ASSERT, because the next lines read r.error(), which needs a failed result.
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), SdkError(SdkError::InvalidDeviceName{c.name, c.reason}));
    EXPECT_EQ(r.error().to_string(), fmt::format("Invalid device name '{}': {}", c.name, c.reason));
  }
}

// Text after the closing bracket is dropped along with the brackets, so "[fe80::1]:7447" loses its
// port. Input without a complete bracket pair comes back unchanged.
TEST(AddressRules, StripBracketsAndUsbTarget) {
  EXPECT_EQ(strip_ipv6_brackets("[fe80::1]"), "fe80::1");
  EXPECT_EQ(strip_ipv6_brackets("[fe80::1]:7447"), "fe80::1");
  EXPECT_EQ(strip_ipv6_brackets("192.0.2.10"), "192.0.2.10");
  EXPECT_EQ(strip_ipv6_brackets("[unclosed"), "[unclosed");

  // The serial is what follows "usb:0483:2000:". An empty serial or another number in the third
  // field gives nullopt instead of an empty string.
  EXPECT_EQ(usb_target_serial("usb:0483:2000:HAND01"), "HAND01");
  EXPECT_EQ(usb_target_serial("usb:0483:2000:"), std::nullopt);
  EXPECT_EQ(usb_target_serial("usb:0483:2001:HAND01"), std::nullopt);
}

// The fourth character decides the side: 'J' is left, 'K' is right. "KIVK" is just long enough to
// answer, "KIV" is too short, and the lower-case form is not recognised.
TEST(AddressRules, SerialNumberSide) {
  EXPECT_EQ(serial_handedness("KIVJ0001"), Handedness::Left);
  EXPECT_EQ(serial_handedness("KIVK0001"), Handedness::Right);
  EXPECT_EQ(serial_handedness("KIVK"), Handedness::Right);
  EXPECT_EQ(serial_handedness("KIV"), std::nullopt);
  EXPECT_EQ(serial_handedness("KIVX0001"), std::nullopt);
  EXPECT_EQ(serial_handedness("kivk0001"), std::nullopt);
  // Each dot becomes an underscore. The bridge-down tests rely on the same form when they match
  // "SN.01" against "SN_01".
  EXPECT_EQ(zenoh_key("A.B.C"), "A_B_C");
}

TEST(ClientOptions, DefaultsGiveFourSecondsAndThreeRetries) {
  auto o = client_options(ConnectOptions{});
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->request_timeout, 4000u);
  EXPECT_EQ(o->max_retries, 3u);
  EXPECT_EQ(o->heartbeat_interval_ms, 1000);
  EXPECT_EQ(o->session_timeout_count, 3);
  EXPECT_EQ(o->auto_time_sync_interval, std::chrono::milliseconds(30000));
  // The lease equals the default heartbeat interval times the session timeout count: 1000 ms * 3 =
  // 3000 ms.
  EXPECT_EQ(ConnectOptions{}.zenoh_lease_ms(), 3000u);
}

// One ConnectOptions is reused throughout, so each step changes the interval left by the step
// before. Zero and values under 100 ms are errors; switching the sync off takes an empty optional.
TEST(ClientOptions, TimeSyncIntervalRule) {
  ConnectOptions o;
  o.auto_time_sync_interval = 0;
  auto zero = client_options(o);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(SdkError::from_client_error(zero.error()).to_string(),
            "Invalid configuration: auto_time_sync_interval cannot be zero; use None to disable");
  // Non-zero but below the 100 ms floor, so it reaches the second message and not the one for
  // zero.
  o.auto_time_sync_interval = 50;
  auto small = client_options(o);
  ASSERT_FALSE(small.ok());
  EXPECT_EQ(SdkError::from_client_error(small.error()).to_string(),
            "Invalid configuration: auto_time_sync_interval must be >= 100ms");
  // Beyond what nanoseconds hold: the longest interval, accepted (with the
  // warning of anything over an hour), never a wrapped one.
  for (const std::uint64_t huge : {std::uint64_t{9'300'000'000'000}, UINT64_MAX}) {
    // 9'300'000'000'000 ms is 9.3e18 ns, just over the signed 64-bit limit of about 9.22e18.
    // UINT64_MAX does not even fit a signed count of milliseconds.
    o.auto_time_sync_interval = huge;
    auto saturated = client_options(o);
    ASSERT_TRUE(saturated.ok()) << huge << ": " << saturated.error().to_string();
    // The largest 64-bit nanosecond count is about 292 years, so a saturated value clears the
    // 200-year bar, while a wrapped one would come out negative and fail.
    EXPECT_GT(*saturated->auto_time_sync_interval, std::chrono::hours(24 * 365 * 200)) << huge;
  }
  o.auto_time_sync_interval.reset();
  o.request_timeout_ms = 250;
  // Zero retries is a valid setting; the conversion still succeeds.
  o.request_retries = 0;
  auto off = client_options(o);
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(off->auto_time_sync_interval, std::nullopt);
  EXPECT_EQ(off->request_timeout, 250u);
}

// Four reasons fold into three kinds: a transport error and an invalid session both count as
// "error", and a missed heartbeat has its own kind.
TEST(ManagerTelemetry, CloseKindOfEveryReason) {
  using R = kivo_client::DisconnectReason;
  EXPECT_EQ(to_string(disconnect_kind(R::UserInitiated)), "active");
  EXPECT_EQ(to_string(disconnect_kind(R::HeartbeatTimeout)), "timeout");
  EXPECT_EQ(to_string(disconnect_kind(R::TransportError)), "error");
  EXPECT_EQ(to_string(disconnect_kind(R::SessionInvalid)), "error");
}

}  // namespace
}  // namespace kivo_sdk::manager
