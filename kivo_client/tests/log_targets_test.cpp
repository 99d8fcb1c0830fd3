// The log targets are what users and tests filter on: each keeps its text.
#include "kivo_client/log_targets.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace kivo_client {
namespace {

// Each constant is compared with a literal written out in the table, so changing a target's text
// fails here until the table is changed too. A new constant stays unchecked until it gets a row.
TEST(LogTargets, KeepTheirTexts) {
  namespace lt = log_target;
  const std::pair<std::string_view, std::string_view> cases[] = {
      {lt::kBackend, "kivo_client::backend"},
      {lt::kCapability, "kivo_client::capability"},
      {lt::kDevice, "kivo_client::device"},
      {lt::kDiscovery, "kivo_client::discovery"},
      {lt::kManager, "kivo_client::manager"},
      {lt::kMessageActor, "kivo_client::message::actor"},
      {lt::kMessageReassembler, "kivo_client::message::reassembler"},
      {lt::kStream, "kivo_client::stream"},
      {lt::kStreamManager, "kivo_client::stream::manager"},
      {lt::kTimeSync, "kivo_client::time_sync"},
      {lt::kTransportUdp, "kivo_client::transport::udp"},
      {lt::kTransportUsb, "kivo_client::transport::usb"},
      {lt::kBridge, "kivo_client::zenoh::bridge"},
      {lt::kBridgeQuery, "kivo_client::zenoh::bridge::query"},
      {lt::kBridgeSubscriptions, "kivo_client::zenoh::bridge::subscriptions"},
      {lt::kZenohProxy, "kivo_client::zenoh::proxy"},
      {lt::kZenohSession, "kivo_client::zenoh::session"},
      {lt::kWatcher, "kivo_client::zenoh::watcher"},
  };
  // EXPECT_EQ compares the characters of the two views, not their addresses. It does not stop the
  // loop, so one run reports each text that differs.
  for (const auto& [target, text] : cases) EXPECT_EQ(target, text);
}

}  // namespace
}  // namespace kivo_client
