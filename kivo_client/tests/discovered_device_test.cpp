/*
 * Pins the value-level rules of a discovered device: what each factory fills in, how a reported
 * model code is narrowed, and the exact bytes of the DISCOVER probe. No socket or port is opened.
 */
#include <gtest/gtest.h>

#include "kivo_client/discovered_device.hpp"
#include "kivo_core/protocol/bodies.hpp"
#include "test_util.hpp"

namespace {

using namespace kivo_client;
using kivo_client::testing::hex;
namespace proto = kivo_core::proto;

TEST(DiscoveredDevice, Constructors) {
  struct Case {
    DiscoveredDevice made;
    DiscoveredDevice expected;
  };
  const Case cases[] = {
      {DiscoveredDevice::usb("/dev/ttyACM0", "SN1"), {"/dev/ttyACM0", "SN1", std::nullopt, TransportKind::Usb, 0}},
      {DiscoveredDevice::usb("/dev/ttyACM1", std::nullopt),
       {"/dev/ttyACM1", std::nullopt, std::nullopt, TransportKind::Usb, 0}},
      {DiscoveredDevice::udp("10.0.0.5:50001", "10.0.0.2"),
       {"10.0.0.5:50001", std::nullopt, "10.0.0.2", TransportKind::Udp, 0}},
      {DiscoveredDevice::zenoh_by_udp("10.0.0.6:7447", "GL.01", "10.0.0.2"),
       {"10.0.0.6:7447", "GL.01", "10.0.0.2", TransportKind::Zenoh, 0}},
      {DiscoveredDevice::zenoh_by_liveliness("GL_01"),
       {"zenoh://GL_01", "GL_01", std::nullopt, TransportKind::Zenoh, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.made, c.expected) << c.expected.address;
  // The numeric value itself is pinned, so reordering the enumerators fails here.
  EXPECT_EQ(static_cast<int>(TransportKind::NativeHand), 3);
}

TEST(DiscoveredDevice, ModelCodesAboveThreeAreUnknown) {
  // 0x0102 has low byte 2, so cutting it to eight bits first would give a known model; the range
  // check must see all 16 bits.
  const std::pair<std::uint16_t, std::uint8_t> cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 0}, {7, 0}, {0x0102, 0}};
  for (auto [reported, kept] : cases) EXPECT_EQ(model_code_from(reported), kept) << reported;
}

TEST(DiscoverProbe, IsOneDiscoverFrame) {
  EXPECT_EQ(build_discover_probe(0), hex("57 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 02 00 01 00 B8 95"));

  const auto probe = build_discover_probe(50001);
  ASSERT_TRUE(probe.has_value());
  auto frame = kivo_core::proto::WireFrame::decode(*probe);
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(frame->header.msg_type, proto::msg::kDiscover);
  EXPECT_EQ(frame->header.session_id, 0u);
  EXPECT_EQ(proto::decode_body<proto::DiscoverReqBody>(frame->payload()).value(), (proto::DiscoverReqBody{1, 50001}));
  // Two bytes more than the port 0 frame of 22: the port is a varint, and 50001 needs three bytes
  // where 0 needs one.
  EXPECT_EQ(probe->size(), 24u);
}

}  // namespace
