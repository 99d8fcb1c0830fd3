// Scan over a scripted client and hand driver: the combined list, the cache
// it leaves and the summary line.
#include <gtest/gtest.h>

#include "kivo_rt/log.hpp"
#include "manager/manager_fixture.hpp"

namespace kivo_sdk::manager::testing {
namespace {

using kivo::log::Level;
using kivo::log::ScopedCapture;
using kivo_client::TransportKind;

// Sets just the three fields the scan tests vary; the rest keep the defaults of ScanRecord.
ScanRecord record(std::string address, std::string sn, TransportKind kind) {
  ScanRecord r;
  r.address = std::move(address);
  r.serial_number = std::move(sn);
  r.transport = kind;
  return r;
}

class ScanTest : public ManagerTest {
 protected:
  // A new manager for each test means the discovered-device cache never carries over. The tests
  // script client_ and hands_ after this point, and scan() picks up those values when it runs.
  void SetUp() override { manager_ = make_manager(); }
  SdkManager::Ptr manager_;
};

TEST_F(ScanTest, CombinesTheClientAndTheNativeHands) {
  client_->set_scan(std::vector<ScanRecord>{
      record("/dev/ttyACM0", "GLV0001", TransportKind::Usb),
      record("127.0.0.1:4000", "UDP0001", TransportKind::Udp),
      record("127.0.0.1:7447", "ZEN0001", TransportKind::Zenoh),
  });
  // The two numbers reappear in usb_location padded to three digits: 1 becomes bus=001 and 12
  // becomes addr=012.
  hands_->listing = std::vector<NativeHandListing>{{"HAND0001", 1, 12}};
  ScopedCapture log(Level::Info);
  auto r = manager_->scan();
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 4u);
  // Native hands are appended after the client's records, so the single hand is the last element.
  const ScanRecord& hand = r->back();
  // The same address form that usb_target_serial parses back into a serial number.
  EXPECT_EQ(hand.address, "usb:0483:2000:HAND0001");
  EXPECT_EQ(hand.usb_location, "usb:bus=001 addr=012");
  EXPECT_EQ(hand.model, kivo_client::model_code::kHandGen1);
  EXPECT_EQ(hand.transport, TransportKind::Usb);
  EXPECT_EQ(hand.local_address, std::nullopt);
  EXPECT_EQ(manager_->discovered(), *r);
  // The summary has no Zenoh group: the Zenoh record is counted under Udp, giving 2 with the plain
  // UDP one. Usb is 2 from the ttyACM0 record and the hand.
  EXPECT_TRUE(log->contains(Level::Info, kLogTarget, "scan complete: 4 device(s) total (Udp: 2, Usb: 2)"));
}

TEST_F(ScanTest, NothingFound) {
  client_->set_scan(std::vector<ScanRecord>{record("127.0.0.1:4000", "UDP0001", TransportKind::Udp)});
  // Fills the cache first, so the empty cache checked below proves that a successful empty scan
  // replaces the old list.
  ASSERT_TRUE(manager_->scan().ok());
  client_->set_scan(std::vector<ScanRecord>{});
  ScopedCapture log(Level::Info);
  auto r = manager_->scan();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(manager_->discovered().empty());
  EXPECT_TRUE(log->contains(Level::Info, kLogTarget, "scan complete: no devices found"));
}

// A failed hand listing costs the scan its hands and nothing more: the client's records are still
// returned and cached, with one warning.
TEST_F(ScanTest, HandListingFailureIsLoggedAndIgnored) {
  client_->set_scan(std::vector<ScanRecord>{record("127.0.0.1:4000", "UDP0001", TransportKind::Udp)});
  hands_->listing = kivo::err(std::string("libusb busy"));
  ScopedCapture log(Level::Warn);
  auto r = manager_->scan();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 1u);
  EXPECT_EQ(manager_->discovered().size(), 1u);
  EXPECT_EQ(log->count_containing(Level::Warn, kLogTarget, "kivo_hand::list_devices: libusb busy"), 1u);

  // Asked for directly, the same driver failure is returned to the caller as an Internal error,
  // not swallowed as in scan().
  auto listed = manager_->list_native_hands();
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().to_string(), "Internal error: kivo_hand::list_devices: libusb busy");
}

// The client is asked first, and its failure ends the scan before hands are listed or the cache is
// written. The one record from the first scan therefore stays available.
TEST_F(ScanTest, ClientFailureKeepsThePreviousCache) {
  client_->set_scan(std::vector<ScanRecord>{record("127.0.0.1:4000", "UDP0001", TransportKind::Udp)});
  ASSERT_TRUE(manager_->scan().ok());
  client_->set_scan(kivo::err(client_error("no interfaces")));
  auto r = manager_->scan();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), SdkError::from_client_error(client_error("no interfaces")));
  EXPECT_EQ(manager_->discovered().size(), 1u);
  EXPECT_TRUE(hands_->calls().size() == 1u);  // only the first scan listed hands
}

}  // namespace
}  // namespace kivo_sdk::manager::testing
