// The libusb adapter over a fake libusb: listing, open and claim with their
// error mapping, transfer submission, completion, failure, timeout and
// cancellation, and a transfer whose cancellation never comes back.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <vector>

#include "transport/usb/libusb_calls.hpp"

namespace kivo_hand {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A libusb with one device whose calls fail as a test says. Completions are
// queued by the test (or by a cancellation that comes back) and delivered by
// the next event handling, on the thread that handles events.
class FakeLibusb final : public LibusbCalls {
 public:
  struct Dev {
    std::uint16_t vid = 0x0483, pid = 0x2000;
    std::uint8_t bus = 1, address = 7, serial_index = 3;
    std::string serial = "HAND0001";
  };
  // The addresses of these elements serve as libusb_device pointers, and open hands the same
  // address out as the handle. The vector must not grow or shrink while a listing or an open
  // device is in use.
  std::vector<Dev> devices{Dev{}};
  // Zero lets the matching call succeed; another value is returned by it as it stands. A test sets
  // these without the lock, so between calls.
  int open_rc = 0, claim_rc = 0, detach_rc = 0, submit_rc = 0;
  bool cancel_comes_back = true;

  // A completion for `t` with `status` and the bytes (IN) it received.
  void complete(libusb_transfer* t, libusb_transfer_status status, std::vector<std::uint8_t> bytes = {}) {
    // Nothing in the transfer changes yet: status, buffer and callback wait for the next event
    // handling, which this wakes.
    std::lock_guard lock(m_);
    due_.push_back({t, status, std::move(bytes)});
    cv_.notify_all();
  }
  // The latest accepted submission; a refused one is not recorded. Freed transfers stay in the
  // list, so use the pointer only while its transfer lives.
  libusb_transfer* last_submitted() {
    std::lock_guard lock(m_);
    return submitted_.empty() ? nullptr : submitted_.back();
  }
  int allocated() { return counted(allocated_); }
  int freed() { return counted(freed_); }
  int cancels() { return counted(cancels_); }
  int closes() { return counted(closes_); }

  int init(libusb_context** ctx) override {
    *ctx = reinterpret_cast<libusb_context*>(&ctx_tag_);
    return 0;
  }
  void exit(libusb_context*) override {}
  // The array has one slot more than there are devices and the trailing () zeroes it, so the list
  // ends in a null pointer as libusb's does. One device gives two slots and a result of 1.
  ssize_t get_device_list(libusb_context*, libusb_device*** list) override {
    *list = new libusb_device*[devices.size() + 1]();
    for (std::size_t i = 0; i < devices.size(); ++i) (*list)[i] = as_device(i);
    return static_cast<ssize_t>(devices.size());
  }
  void free_device_list(libusb_device** list, int) override { delete[] list; }
  int get_device_descriptor(libusb_device* dev, libusb_device_descriptor* desc) override {
    const Dev& d = of(dev);
    *desc = {};
    desc->idVendor = d.vid;
    desc->idProduct = d.pid;
    desc->iSerialNumber = d.serial_index;
    return 0;
  }
  std::uint8_t get_bus_number(libusb_device* dev) override { return of(dev).bus; }
  std::uint8_t get_device_address(libusb_device* dev) override { return of(dev).address; }
  // A failing open leaves the handle unwritten. A successful one returns the device pointer under
  // another type, which is how get_string_descriptor_ascii finds its way back to the Dev.
  int open(libusb_device* dev, libusb_device_handle** handle) override {
    if (open_rc != 0) return open_rc;
    *handle = reinterpret_cast<libusb_device_handle*>(dev);
    return 0;
  }
  void close(libusb_device_handle*) override {
    std::lock_guard lock(m_);
    ++closes_;
  }
  // Copies at most `length` bytes without a terminator and returns how many, so the caller must go
  // by the count: "HAND0001" gives 8.
  int get_string_descriptor_ascii(libusb_device_handle* h, std::uint8_t, unsigned char* data, int length) override {
    const std::string& s = of(reinterpret_cast<libusb_device*>(h)).serial;
    const int n = std::min(length, static_cast<int>(s.size()));
    std::memcpy(data, s.data(), static_cast<std::size_t>(n));
    return n;
  }
  int set_auto_detach_kernel_driver(libusb_device_handle*, int) override { return detach_rc; }
  int claim_interface(libusb_device_handle*, int) override { return claim_rc; }
  int release_interface(libusb_device_handle*, int) override { return 0; }
  // The memory is zeroed and comes from calloc, so it has to go back through free_transfer, which
  // pairs it with std::free and keeps the counts comparable.
  libusb_transfer* alloc_transfer(int) override {
    std::lock_guard lock(m_);
    ++allocated_;
    return static_cast<libusb_transfer*>(std::calloc(1, sizeof(libusb_transfer)));
  }
  // A transfer must not be freed while a completion for it is still queued, because deliver would
  // then write through the dead pointer.
  void free_transfer(libusb_transfer* t) override {
    std::lock_guard lock(m_);
    ++freed_;
    std::free(t);
  }
  int submit_transfer(libusb_transfer* t) override {
    std::lock_guard lock(m_);
    if (submit_rc != 0) return submit_rc;
    submitted_.push_back(t);
    return 0;
  }
  int cancel_transfer(libusb_transfer* t) override {
    std::lock_guard lock(m_);
    ++cancels_;
    // The cancellation is queued, not delivered: its callback runs in a later event handling, and
    // the transfer has to stay alive until then. With cancel_comes_back off, the call is counted
    // and still reports success.
    if (cancel_comes_back) due_.push_back({t, LIBUSB_TRANSFER_CANCELLED, {}});
    cv_.notify_all();
    return 0;
  }
  // Blocks like libusb's event handling: until a completion is due or the
  // time is up; runs the callbacks of what is due.
  int handle_events_timeout_completed(libusb_context*, timeval* tv, int*) override {
    std::vector<Due> now;
    {
      std::unique_lock lock(m_);
      // A zero timeval makes this a poll: what is due is delivered, and with nothing due the call
      // returns at once.
      const auto wait = std::chrono::seconds(tv->tv_sec) + std::chrono::microseconds(tv->tv_usec);
      cv_.wait_for(lock, wait, [&] { return !due_.empty(); });
      now.assign(due_.begin(), due_.end());
      due_.clear();
    }
    // The callbacks run after the lock is released. One that frees or submits a transfer takes m_
    // again, and with the lock still held that would deadlock.
    for (auto& d : now) deliver(d);
    return 0;
  }
  // The real library's text, which the expected error strings in the open and claim cases are
  // written against.
  const char* strerror(int code) override { return libusb_strerror(static_cast<libusb_error>(code)); }

 private:
  struct Due {
    libusb_transfer* t;
    libusb_transfer_status status;
    std::vector<std::uint8_t> bytes;
  };
  // Fills the transfer in before the callback, which reads the result and may free the transfer,
  // so nothing touches it afterwards. The bytes are cut to the transfer's length: 3 bytes for a
  // 16-byte IN transfer give an actual_length of 3.
  static void deliver(Due& d) {
    d.t->status = d.status;
    const std::size_t n = std::min(d.bytes.size(), static_cast<std::size_t>(d.t->length));
    if (n > 0) std::memcpy(d.t->buffer, d.bytes.data(), n);  // libusb writes into the buffer until the callback
    d.t->actual_length = static_cast<int>(n);
    d.t->callback(d.t);
  }
  // Taken by reference so that the counter is read under the lock; by value it would be read
  // before the lock is held.
  int counted(const int& n) {
    std::lock_guard lock(m_);
    return n;
  }
  libusb_device* as_device(std::size_t i) { return reinterpret_cast<libusb_device*>(&devices[i]); }
  static const Dev& of(libusb_device* dev) { return *reinterpret_cast<const Dev*>(dev); }

  int ctx_tag_ = 0;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Due> due_;
  std::vector<libusb_transfer*> submitted_;
  int allocated_ = 0, freed_ = 0, cancels_ = 0, closes_ = 0;
};

class LibusbAdapterTest : public ::testing::Test {
 protected:
  // Gives null after recording a failure, since a gtest ASSERT cannot be used in a function that
  // returns a value. Callers assert on the pointer.
  std::unique_ptr<UsbDevice> open_device() {
    auto listed = usb->list();
    EXPECT_TRUE(listed.ok());
    if (!listed.ok() || listed->empty()) return nullptr;
    auto opened = usb->open(listed->front(), 1);
    EXPECT_TRUE(opened.ok()) << opened.error().to_string();
    return opened.ok() ? std::move(*opened) : nullptr;
  }

  std::shared_ptr<FakeLibusb> fake = std::make_shared<FakeLibusb>();
  // The directory just has to exist: with a missing one the listing comes back empty, whatever
  // devices the fake holds. `fake` is declared first because this initialiser uses it.
  std::shared_ptr<UsbBackend> usb = libusb_backend(fake, std::filesystem::temp_directory_path().string());
};

TEST_F(LibusbAdapterTest, ListingReadsIdsPlaceAndSerial) {
  auto listed = usb->list();
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(*listed, (std::vector<UsbDeviceRecord>{{"HAND0001", 0x0483, 0x2000, 1, 7}}));
  EXPECT_EQ(fake->closes(), 1);  // opened for its serial number only

  // The fake still has its device here, so the empty listing comes from the missing directory, and
  // it counts as success rather than an error.
  auto none = libusb_backend(fake, "/nonexistent/usb/directory")->list();
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(LibusbAdapterTest, OpenAndClaimFailuresMapToBusyOrIo) {
  struct Case {
    const char* what;
    int open_rc, detach_rc, claim_rc;
    const char* error;  // empty: opens
  };
  // Busy from either open or claim gives the busy error, and the other failures give an I/O error
  // with libusb's text. An unsupported driver detach does not stop the open.
  const Case cases[] = {
      {"opens and claims", 0, 0, 0, ""},
      {"no kernel-driver detach on this platform", 0, LIBUSB_ERROR_NOT_SUPPORTED, 0, ""},
      {"open busy", LIBUSB_ERROR_BUSY, 0, 0, "device busy (claimed by another process)"},
      {"open refused", LIBUSB_ERROR_ACCESS, 0, 0, "transport I/O error: Access denied (insufficient permissions)"},
      {"gone since the listing", LIBUSB_ERROR_NO_DEVICE, 0, 0,
       "transport I/O error: No such device (it may have been disconnected)"},
      {"claim busy (driver not detached)", 0, 0, LIBUSB_ERROR_BUSY, "device busy (claimed by another process)"},
      {"claim fails", 0, 0, LIBUSB_ERROR_NOT_FOUND, "transport I/O error: Entity not found"},
  };
  for (const Case& c : cases) {
    fake->open_rc = c.open_rc;
    fake->detach_rc = c.detach_rc;
    fake->claim_rc = c.claim_rc;
    // The counter runs on over the cases, so each one compares with its own starting value.
    const int closes = fake->closes();
    auto opened = usb->open(UsbDeviceRecord{"HAND0001", 0x0483, 0x2000, 1, 7}, 1);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(opened.ok()) << c.what << ": " << opened.error().to_string();
      // Destroying the device must close its handle exactly once.
      opened->reset();
      EXPECT_EQ(fake->closes(), closes + 1) << c.what;
    } else {
      ASSERT_FALSE(opened.ok()) << c.what;
      EXPECT_EQ(opened.error().to_string(), c.error) << c.what;
      // A claim that failed closes the opened handle.
      EXPECT_EQ(fake->closes(), closes + (c.open_rc == 0 ? 1 : 0)) << c.what;
    }
  }
}

TEST_F(LibusbAdapterTest, TransfersCompleteFailAndTimeOut) {
  auto dev = open_device();
  ASSERT_TRUE(dev);
  // OUT: the bytes go to the endpoint.
  auto out = dev->submit_out(0x01, std::vector<std::uint8_t>{1, 2, 3});
  libusb_transfer* t = fake->last_submitted();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->endpoint, 0x01);
  EXPECT_EQ(t->type, LIBUSB_TRANSFER_TYPE_BULK);
  ASSERT_EQ(t->length, 3);
  EXPECT_EQ(std::vector<std::uint8_t>(t->buffer, t->buffer + 3), (std::vector<std::uint8_t>{1, 2, 3}));
  // Queued here and picked up by event handling; the five seconds below are an upper bound for a
  // slow machine, not a delay.
  fake->complete(t, LIBUSB_TRANSFER_COMPLETED);
  EXPECT_TRUE(out->wait_until(Clock::now() + 5s));
  EXPECT_FALSE(out->failed());

  // IN: the bytes received.
  auto in = dev->submit_in(0x81, 16);
  fake->complete(fake->last_submitted(), LIBUSB_TRANSFER_COMPLETED, {0xAA, 0x55, 0x01});
  ASSERT_TRUE(in->wait_until(Clock::now() + 5s));
  EXPECT_EQ(std::vector<std::uint8_t>(in->received().begin(), in->received().end()),
            (std::vector<std::uint8_t>{0xAA, 0x55, 0x01}));

  // Failures by kind, with libusb's name for them.
  struct Case {
    libusb_transfer_status status;
    UsbFailureKind kind;
    const char* text;
  };
  // Each `failing` is released at the end of its round, so last_submitted gives the transfer just
  // made. Overflow stands for the statuses without a kind of their own here.
  for (const Case& c : {Case{LIBUSB_TRANSFER_STALL, UsbFailureKind::Stall, "LIBUSB_TRANSFER_STALL"},
                        Case{LIBUSB_TRANSFER_NO_DEVICE, UsbFailureKind::Disconnected, "LIBUSB_TRANSFER_NO_DEVICE"},
                        Case{LIBUSB_TRANSFER_ERROR, UsbFailureKind::Fault, "LIBUSB_TRANSFER_ERROR"},
                        Case{LIBUSB_TRANSFER_CANCELLED, UsbFailureKind::Cancelled, "LIBUSB_TRANSFER_CANCELLED"},
                        Case{LIBUSB_TRANSFER_OVERFLOW, UsbFailureKind::Other, "LIBUSB_TRANSFER_OVERFLOW"}}) {
    auto failing = dev->submit_in(0x81, 16);
    fake->complete(fake->last_submitted(), c.status);
    ASSERT_TRUE(failing->wait_until(Clock::now() + 5s)) << c.text;
    EXPECT_TRUE(failing->failed()) << c.text;
    EXPECT_EQ(failing->failure_kind(), c.kind) << c.text;
    EXPECT_EQ(failing->failure_text(), c.text);
  }

  // A submission the library refuses fails at once.
  fake->submit_rc = LIBUSB_ERROR_NO_DEVICE;
  auto refused = dev->submit_in(0x81, 16);
  // A deadline of now leaves no time to wait, so true means the transfer was already over when
  // submit_in returned.
  EXPECT_TRUE(refused->wait_until(Clock::now()));
  EXPECT_EQ(refused->failure_kind(), UsbFailureKind::Disconnected);
  fake->submit_rc = 0;

  // No completion before the deadline: not completed; releasing the
  // transfer cancels it and frees it once the cancellation came back.
  auto slow = dev->submit_in(0x81, 16);
  // False means still in flight, not failed, which is why releasing it below has something to
  // cancel.
  EXPECT_FALSE(slow->wait_until(Clock::now() + 5ms));
  const int cancels = fake->cancels();
  slow.reset();
  EXPECT_EQ(fake->cancels(), cancels + 1);
  out.reset();
  in.reset();
  refused.reset();
  // The remaining transfers, the refused one included, were released just above, so the totals
  // must agree; a leak or a double free would set them apart.
  EXPECT_EQ(fake->freed(), fake->allocated());
}

TEST_F(LibusbAdapterTest, ATransferWhoseCancellationNeverComesBackIsFreedByItsCallback) {
  auto dev = open_device();
  ASSERT_TRUE(dev);
  fake->cancel_comes_back = false;
  auto in = dev->submit_in(0x81, 512);
  libusb_transfer* t = fake->last_submitted();
  in.reset();  // waits its second for the cancellation
  // The release gave up waiting without freeing, because the transfer and its buffer may still be
  // written to. From here on the callback owns them.
  EXPECT_EQ(fake->freed(), 0);
  // The kernel completes it late, writing into its buffer: still alive.
  fake->complete(t, LIBUSB_TRANSFER_COMPLETED, std::vector<std::uint8_t>(512, 0x5A));
  // Delivers the late completion on this thread without waiting, so the count can be checked
  // straight after.
  timeval tv{0, 0};
  fake->handle_events_timeout_completed(nullptr, &tv, nullptr);
  EXPECT_EQ(fake->freed(), 1);
}

}  // namespace
}  // namespace kivo_hand
