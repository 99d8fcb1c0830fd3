// kivo_scan with nothing to find. The scan broadcasts and scouts, so it runs
// inside a private network namespace that has only loopback.
#include <gtest/gtest.h>

#include "device/emulator.hpp"
#include "kivo_sdk_c.h"
#include "kivo_testing/client/zenoh_test_support.hpp"

namespace kivo_sdk_c::testing {
namespace {

TEST(KivoScan, NothingPresentGivesNoDevicesAndAFreeableArray) {
  KIVO_IN_PRIVATE_NETWORK();
  KivoDiscoveredDevice* found = nullptr;
  size_t count = 99;
  ASSERT_EQ(kivo_scan(&found, &count), KIVO_OK) << last_error_text();
  EXPECT_EQ(count, 0u);
  EXPECT_NE(found, nullptr);
  kivo_discovered_free(found, count);
  kivo_discovered_free(found, 0);
}

}  // namespace
}  // namespace kivo_sdk_c::testing
