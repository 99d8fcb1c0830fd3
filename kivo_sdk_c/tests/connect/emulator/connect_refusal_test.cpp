// The status and text of a connection the device end refuses: a device that
// already has a session of another client, and a port where nothing listens.
// Neither has a status of its own: both are internal failures, told apart by
// their text.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "device/emulator.hpp"
#include "kivo_sdk_c.h"
#include "kivo_testing/client/session_test_util.hpp"

namespace kivo_sdk_c::testing::connect_refusal {
namespace {

TEST(ConnectRefusal, StatusAndTextSayWhatRefusedIt) {
  auto sim = start_glove();
  ASSERT_TRUE(sim);
  auto other = kivo_client::device::ProtocolConnection::connect_udp_addr(sim->udp_endpoint(),
                                                                         kivo_client::testing::short_options());
  ASSERT_TRUE(other.ok()) << other.error().to_string();

  struct Case {
    std::string address;
    const char* message;
  };
  const Case cases[] = {
      {sim->udp_endpoint(),
       "Session already exists on device (another session is active; disconnect and retry after the heartbeat "
       "timeout)"},
      {"127.0.0.1:9", "Internal error: Transport error: IO error: Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const KivoConnectTarget target{1, c.address.c_str()};
    const KivoConnectOptions options = loopback_options();
    KivoDevice* dev = nullptr;
    EXPECT_EQ(kivo_connect(&target, "refused108", &options, &dev), KIVO_ERR_INTERNAL);
    EXPECT_EQ(last_error_text(), c.message);
    EXPECT_EQ(dev, nullptr);
  }
}

}  // namespace
}  // namespace kivo_sdk_c::testing::connect_refusal
