// The small helpers beside the manager: native-hand scan records, the tactile
// glove of a hand, and file-name components.
#include <gtest/gtest.h>

#include "kivo_sdk/files/file_component.hpp"
#include "kivo_sdk/manager/address_rules.hpp"
#include "kivo_sdk/manager/native_hands.hpp"

namespace kivo_sdk::manager {
namespace {

TEST(NativeHandRecords, AddressAndUsbLocation) {
  const auto records = native_hand_discovery_records({{"HAND0001", 1, 12}, {"HAND0002", 2, 7}, {"HAND0003", 250, 127}});
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].address, "usb:0483:2000:HAND0001");
  EXPECT_EQ(records[0].serial_number, "HAND0001");
  EXPECT_EQ(records[0].usb_location, "usb:bus=001 addr=012");
  EXPECT_EQ(records[1].usb_location, "usb:bus=002 addr=007");
  EXPECT_EQ(records[2].usb_location, "usb:bus=250 addr=127");
  for (const auto& r : records) {
    EXPECT_EQ(r.model, 3);
    EXPECT_EQ(r.transport, TransportKind::Usb);
    EXPECT_EQ(r.local_address, std::nullopt);
  }
}

TEST(TactileGloveForHand, SideLetterAndPort) {
  const std::vector<TactileGloveListing> gloves = {
      {"TGK", "/dev/ttyUSB0"},       // three characters: never matches
      {"TGLK0001", std::nullopt},    // right, but no port
      {"TGLJ0002", "/dev/ttyUSB2"},  // left
      {"TGLK0003", "/dev/ttyUSB3"},  // right
      {"TGLK0004", "/dev/ttyUSB4"},  // right, later
  };
  EXPECT_EQ(find_tactile_glove_for_hand(gloves, Handedness::Right), gloves[3]);
  EXPECT_EQ(find_tactile_glove_for_hand(gloves, Handedness::Left), gloves[2]);
  EXPECT_EQ(find_tactile_glove_for_hand({{"TGLJ0002", std::nullopt}}, Handedness::Left), std::nullopt);
  EXPECT_EQ(find_tactile_glove_for_hand({}, Handedness::Left), std::nullopt);
  // The fourth character is counted in characters: "é" is one.
  EXPECT_EQ(find_tactile_glove_for_hand({{"T\xC3\xA9GK01", "/dev/ttyUSB5"}}, Handedness::Right)->serial_number,
            "T\xC3\xA9GK01");
  EXPECT_EQ(serial_handedness("T\xC3\xA9GJ01"), Handedness::Left);
}

TEST(FileComponent, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", "unknown"},
      {"dev-01.a_b", "dev-01.a_b"},
      {"AB 12/3", "AB_12_3"},
      {"SN\xC3\xA9"
       "01",
       "SN_01"},                           // one non-ASCII letter, one '_'
      {"\xE6\x89\x8B\xE5\xA5\x97", "__"},  // two characters of three bytes each
      {"a:b\\c*?", "a_b_c__"},
  };
  for (const auto& c : cases) EXPECT_EQ(files::sanitize_file_component(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kivo_sdk::manager
