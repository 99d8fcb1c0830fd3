/*
 * Drives UsbHandTransport and the device listing helpers against a fake USB backend. A test fills
 * FakeUsb with devices and preset errors and opens the transport through it; each submission then
 * leaves a Shared state that the test keeps while the transport holds the FakeTransfer around it.
 * Completing or failing that state ends the transfer's wait, which decides what a read or write
 * returns. OUT transfers are settled at submission unless told to hang, while IN transfers stay in
 * flight until the test acts. The last test uses the real backend instead.
 */
#include "kivo_hand/transport/usb/usb_hand_transport.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>

#include "kivo_hand/error/conversions.hpp"
#include "kivo_hand/log_targets.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_testing/hex.hpp"

namespace kivo_hand {
namespace {

using namespace std::chrono_literals;
using kivo::log::Level;
using kivo_testing::hex;

// A transfer the test completes or fails; until then it is in flight.
class FakeTransfer final : public UsbTransfer {
 public:
  // Held jointly by the transfer and the test, so a test can still inspect it after the transport
  // has dropped the transfer, as the write timeout test does.
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool failed = false;
    bool cancelled = false;
    UsbFailureKind kind = UsbFailureKind::Other;
    std::string text;
    std::vector<std::uint8_t> data;

    void complete(std::vector<std::uint8_t> bytes) {
      std::lock_guard lock(m);
      data = std::move(bytes);
      done = true;
      cv.notify_all();
    }
    void fail(UsbFailureKind k, std::string t) {
      std::lock_guard lock(m);
      // A failure sets `done` as well, so wait_until returns true for it: true means the transfer
      // is over, not that it succeeded.
      failed = done = true;
      kind = k;
      text = std::move(t);
      cv.notify_all();
    }
  };
  explicit FakeTransfer(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

  bool wait_until(std::chrono::steady_clock::time_point deadline) override {
    std::unique_lock lock(s_->m);
    // Returns the state of `done` at the deadline. A transfer that is already over gives true even
    // when the deadline has passed.
    return s_->cv.wait_until(lock, deadline, [&] { return s_->done; });
  }
  void cancel() override {
    std::lock_guard lock(s_->m);
    // Just notes the request: the transfer is not finished by it, and one already done is not
    // marked.
    if (!s_->done) s_->cancelled = true;
  }
  // This and the getters below read without the lock, so they hold good once wait_until has
  // returned true. received() is a view into the shared state, not a copy.
  bool failed() const override { return s_->failed; }
  UsbFailureKind failure_kind() const override { return s_->kind; }
  std::string failure_text() const override { return s_->text; }
  std::span<const std::uint8_t> received() const override { return s_->data; }

 private:
  std::shared_ptr<Shared> s_;
};

struct FakeUsb final : UsbBackend {
  struct Device final : UsbDevice {
    explicit Device(FakeUsb& usb) : usb(usb) {}
    std::unique_ptr<UsbTransfer> submit_out(std::uint8_t endpoint, std::span<const std::uint8_t> bytes) override {
      std::lock_guard lock(usb.m);
      EXPECT_EQ(endpoint, kHandEndpointOut);
      // Copied, because the span belongs to the caller and the test compares the bytes after the
      // write has returned.
      usb.out_bytes.emplace_back(bytes.begin(), bytes.end());
      auto s = std::make_shared<FakeTransfer::Shared>();
      // A preset failure wins over out_hangs. With neither set, the transfer is complete before
      // the transport first waits on it.
      if (usb.out_failure) s->fail(usb.out_failure->first, usb.out_failure->second);
      else if (!usb.out_hangs) s->complete({});
      usb.outs.push_back(s);
      return std::make_unique<FakeTransfer>(s);
    }
    std::unique_ptr<UsbTransfer> submit_in(std::uint8_t endpoint, std::size_t length) override {
      std::lock_guard lock(usb.m);
      EXPECT_EQ(endpoint, kHandEndpointIn);
      EXPECT_EQ(length, 512u);
      // Left in flight, and kept in order, so the size of `ins` tells how many IN transfers the
      // transport has submitted.
      usb.ins.push_back(std::make_shared<FakeTransfer::Shared>());
      return std::make_unique<FakeTransfer>(usb.ins.back());
    }
    FakeUsb& usb;
  };

  kivo::Result<std::vector<UsbDeviceRecord>, HandTransportError> list() override {
    std::lock_guard lock(m);
    // Counted before the error check, so failed listings count too.
    ++list_calls;
    if (list_error) return kivo::err(*list_error);
    return devices;
  }
  kivo::Result<std::unique_ptr<UsbDevice>, HandTransportError> open(const UsbDeviceRecord& device,
                                                                    int interface) override {
    EXPECT_EQ(interface, kHandUsbInterface);
    // Recorded before the error check; the tests compare it to see which of several devices was
    // picked.
    opened = device;
    if (open_error) return kivo::err(*open_error);
    return std::unique_ptr<UsbDevice>(new Device(*this));
  }

  std::mutex m;
  std::vector<UsbDeviceRecord> devices;
  std::optional<HandTransportError> list_error;
  std::optional<HandTransportError> open_error;
  std::optional<UsbDeviceRecord> opened;
  int list_calls = 0;
  bool out_hangs = false;
  std::optional<std::pair<UsbFailureKind, std::string>> out_failure;
  std::vector<std::vector<std::uint8_t>> out_bytes;
  std::vector<std::shared_ptr<FakeTransfer::Shared>> outs;
  std::vector<std::shared_ptr<FakeTransfer::Shared>> ins;
};

const UsbDeviceRecord kHand{"AB12", 0x0483, 0x2000, 1, 4};
const UsbDeviceRecord kOtherHand{"CD34", 0x0483, 0x2000, 1, 5};
const UsbDeviceRecord kNoSerialHand{"", 0x0483, 0x2000, 2, 7};
const UsbDeviceRecord kGlove{"G1", 0x0483, 0x5700, 1, 6};

class UsbHandTransportTest : public ::testing::Test {
 protected:
  std::shared_ptr<UsbHandTransport> open(std::optional<std::string_view> serial) {
    auto t = UsbHandTransport::open(usb, 0x0483, 0x2000, serial);
    EXPECT_TRUE(t.ok()) << t.error().to_string();
    return t.ok() ? *t : nullptr;
  }
  std::shared_ptr<FakeUsb> usb = std::make_shared<FakeUsb>();
};

TEST_F(UsbHandTransportTest, ListingsMatchIdsAndExactSerials) {
  usb->devices = {kHand, kOtherHand, kNoSerialHand, kGlove};
  // The glove shares the vendor id but not the product id, so it drops out; the rest keep the
  // backend's order.
  EXPECT_EQ(*list_hand_serials(*usb), (std::vector{kHand, kOtherHand, kNoSerialHand}));
  EXPECT_EQ(*list_usb_serials(*usb, 0x0483, kTactileProductId), std::vector{kGlove});
  EXPECT_EQ(*find_usb_devices(*usb, 0x0483, 0x2000, "CD34"), std::vector{kOtherHand});
  // Serial numbers match by case: "cd34" does not find "CD34".
  EXPECT_TRUE(find_usb_devices(*usb, 0x0483, 0x2000, "cd34")->empty());
  EXPECT_TRUE(find_usb_devices(*usb, 0x0483, 0x2000, "")->empty());
  usb->list_error = HandTransportError::Io{"Access denied"};
  EXPECT_EQ(list_hand_serials(*usb).error().to_string(), "USB I/O error: transport I/O error: Access denied");
}

TEST_F(UsbHandTransportTest, OpeningPicksExactlyOneDevice) {
  struct Case {
    std::vector<UsbDeviceRecord> devices;
    std::optional<std::string_view> serial;
    std::optional<HandTransportError> open_error;
    std::optional<HandTransportError> want;  // none: opens
  };
  // The glove does not make the first case ambiguous, since its product id differs. Two devices
  // with the wanted ids and no serial given are refused with their count, rather than the first
  // being taken.
  const std::vector<Case> cases = {
      {{kHand, kGlove}, std::nullopt, std::nullopt, std::nullopt},
      {{kHand, kOtherHand}, "CD34", std::nullopt, std::nullopt},
      {{kHand, kNoSerialHand},
       std::nullopt,
       std::nullopt,
       HandTransportError::Io{"2 devices match vid=0483 pid=2000; specify a serial number"}},
      {{kHand}, "ab12", std::nullopt, HandTransportError::NotFound{}},
      {{kNoSerialHand}, "AB12", std::nullopt, HandTransportError::NotFound{}},
      {{}, std::nullopt, std::nullopt, HandTransportError::NotFound{}},
      {{kHand}, "AB12", HandTransportError::Busy{}, HandTransportError::Busy{}},
      {{kHand}, "AB12", HandTransportError::Io{"Access denied"}, HandTransportError::Io{"Access denied"}},
  };
  for (const auto& c : cases) {
    usb->devices = c.devices;
    usb->open_error = c.open_error;
    const auto t = UsbHandTransport::open(usb, 0x0483, 0x2000, c.serial);
    if (c.want) {
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error(), *c.want) << t.error().to_string();
    } else {
      ASSERT_TRUE(t.ok()) << t.error().to_string();
      // The transport must report the serial of the record the backend was asked to open.
      EXPECT_EQ((*t)->serial(), usb->opened->serial);
    }
  }
  usb->list_error = HandTransportError::Io{"Access denied"};
  EXPECT_EQ(UsbHandTransport::open(usb, 0x0483, 0x2000, std::nullopt).error(), *usb->list_error);
}

TEST_F(UsbHandTransportTest, TheInTransferOutlivesReadTimeouts) {
  usb->devices = {kHand};
  auto t = open("AB12");
  std::array<std::uint8_t, 512> buffer{};
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(t->read(buffer, 10ms).error(), HandTransportError(HandTransportError::Timeout{}));
  // Three timeouts, one submission. Were the transfer dropped at each timeout, a frame arriving
  // between two reads could be lost.
  ASSERT_EQ(usb->ins.size(), 1u);
  // The frame arrives between two reads: the kept transfer delivers it.
  usb->ins[0]->complete(hex("AA 55 00 A0 00 A0 21 00 00 00 00 00 00 00 00 00"));
  const auto n = t->read(buffer, 10ms);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 16u);
  EXPECT_EQ(usb->ins.size(), 1u);
  // The delivered transfer is used up, so this read submits the second one, which again survives
  // the timeout and is completed below.
  EXPECT_FALSE(t->read(buffer, 1ms).ok());
  EXPECT_EQ(usb->ins.size(), 2u);
  // A short caller buffer takes what fits.
  usb->ins[1]->complete(std::vector<std::uint8_t>(32, 0xAA));
  std::array<std::uint8_t, 8> small{};
  // The transfer brings 32 bytes and the buffer holds 8, so the read succeeds with 8 and writes no
  // further.
  EXPECT_EQ(*t->read(small, 10ms), 8u);
}

TEST_F(UsbHandTransportTest, WritesSendTheBytesAndTimeOut) {
  usb->devices = {kHand};
  auto t = open("AB12");
  const auto frame = hex("AA 55 00 A0 00 A0 21 00 30 20 01 03 00 00 00 00");
  ASSERT_TRUE(t->write(frame, 1s).ok());
  EXPECT_EQ(usb->out_bytes.back(), frame);
  usb->out_hangs = true;
  EXPECT_EQ(t->write(frame, 10ms).error(), HandTransportError(HandTransportError::Timeout{}));
  // Unlike a read, a write that times out gives its transfer up and asks for its cancellation.
  EXPECT_TRUE(usb->outs.back()->cancelled);
}

TEST_F(UsbHandTransportTest, FailedTransfersAreClassifiedAfterThePresenceProbe) {
  struct Case {
    UsbFailureKind kind;
    bool still_listed;
    HandTransportError want;
    const char* probe_line;
    int listings;
  };
  // A device still listed is looked for ten times before the failure stands as an I/O error; one
  // that is gone needs a single listing and gives Disconnected. Fault is the exception: it stays
  // an I/O error even with the device absent.
  const Case cases[] = {
      {UsbFailureKind::Stall, true, HandTransportError::Io{"LIBUSB_TRANSFER_STALL"},
       "usb presence probe sn=AB12: still present after transfer failure", 10},
      {UsbFailureKind::Disconnected, false, HandTransportError::Disconnected{},
       "usb presence probe sn=AB12: absent (unplugged)", 1},
      {UsbFailureKind::Cancelled, false, HandTransportError::Disconnected{},
       "usb presence probe sn=AB12: absent (unplugged)", 1},
      {UsbFailureKind::Other, false, HandTransportError::Disconnected{},
       "usb presence probe sn=AB12: absent (unplugged)", 1},
      {UsbFailureKind::Fault, false, HandTransportError::Io{"LIBUSB_TRANSFER_STALL"},
       "usb presence probe sn=AB12: absent (unplugged)", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.probe_line);
    kivo::log::ScopedCapture log(Level::Info);
    usb->devices = {kHand};
    auto t = open("AB12");
    // Removed after the open, which needs the device in the list.
    if (!c.still_listed) usb->devices.clear();
    // The text is the same in each case, so a differing result can come only from the kind and the
    // listing.
    usb->out_failure = {c.kind, "LIBUSB_TRANSFER_STALL"};
    // Taken after the open, which lists devices itself, so the difference covers the probe alone.
    const int before = usb->list_calls;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(t->write(hex("00"), 1s).error(), c.want);
    EXPECT_EQ(usb->list_calls - before, c.listings);
    if (c.listings == 10) {
      // Ten listings have nine pauses of 30 ms between them, so at least 270 ms must pass.
      EXPECT_GE(std::chrono::steady_clock::now() - started, 9 * 30ms);
    }
    EXPECT_TRUE(log->contains(Level::Info, log_target::kTransportUsb, c.probe_line));
    usb->out_failure.reset();
  }
}

TEST_F(UsbHandTransportTest, WithoutASerialNumberTheDeviceCountsAsPresent) {
  kivo::log::ScopedCapture log(Level::Info);
  usb->devices = {kNoSerialHand};
  auto t = open(std::nullopt);
  std::array<std::uint8_t, 512> buffer{};
  // This read times out but leaves its IN transfer in flight, which gives the test something to
  // fail for the next read.
  EXPECT_FALSE(t->read(buffer, 1ms).ok());
  usb->ins[0]->fail(UsbFailureKind::Cancelled, "LIBUSB_TRANSFER_CANCELLED");
  const int before = usb->list_calls;
  EXPECT_EQ(t->read(buffer, 10ms).error(), HandTransportError(HandTransportError::Io{"LIBUSB_TRANSFER_CANCELLED"}));
  // No listing is made for this device, so the failure keeps its own text and no probe line is
  // logged.
  EXPECT_EQ(usb->list_calls, before);
  EXPECT_TRUE(log->lines().empty());
}

// This machine has no usbfs: the library lists nothing and a hand is not
// found.
TEST(LibusbBackendTest, NoUsbDirectoryListsNothing) {
  if (std::filesystem::exists("/dev/bus/usb")) GTEST_SKIP() << "this machine has a USB device directory";
  auto usb = libusb_backend();
  const auto listed = list_usb_devices(*usb);
  ASSERT_TRUE(listed.ok()) << listed.error().to_string();
  EXPECT_TRUE(listed->empty());
  const auto opened = UsbHandTransport::open(usb, HandError::kVendorId, HandError::kProductId, "AB12");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(hand_open_error(opened.error(), "AB12").to_string(), "USB device not found (vid=0483, pid=2000, sn=AB12)");
}

}  // namespace
}  // namespace kivo_hand
