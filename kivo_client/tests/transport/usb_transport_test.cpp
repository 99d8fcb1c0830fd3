// The serial transport over a pseudo-terminal: the test holds the master
// side, the transport opens the slave like a device's serial port.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "kivo_client/log_targets.hpp"
#include "kivo_client/transport/usb.hpp"
#include "kivo_testing/wait.hpp"
#include "transport_test_util.hpp"

namespace kivo_client::transport {
namespace {

using namespace testing::names;
using testing::Bytes;

// Opens a fresh pseudo-terminal pair and a transport on its slave side for each test. Bytes
// written with write_master() reach the transport as device output, and read_master() collects
// what the transport sends.
class UsbTransportTest : public testing::TransportTest {
 protected:
  UsbTransportTest() : TransportTest("usb-test") {}

  void SetUp() override {
    // O_NOCTTY keeps the terminal from becoming the test process's controlling terminal. The slave
    // can be opened only after grantpt() and unlockpt() have succeeded.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(::grantpt(master_), 0);
    ASSERT_EQ(::unlockpt(master_), 0);
    // ptsname() returns a pointer into storage that a later call may overwrite, so the path is
    // copied into a string.
    slave_path_ = ::ptsname(master_);
    auto opened = runtime_.block_on(usb::open(slave_path_));
    // Two results are nested: the outer one says whether the runtime ran the task, the inner one
    // whether the port opened.
    ASSERT_TRUE(opened.ok());
    ASSERT_TRUE(opened->ok()) << opened->error().to_string();
    transport_ = std::move(*opened).value();
  }
  void TearDown() override {
    // The transport goes first, so that it never sees the hang-up that closing the master causes.
    // This also runs after a failed SetUp(), when the transport may be null and master_ still -1.
    transport_.reset();
    if (master_ >= 0) ::close(master_);
  }

  void write_master(const Bytes& b) { ASSERT_EQ(::write(master_, b.data(), b.size()), static_cast<ssize_t>(b.size())); }

  // What the transport wrote, as the device would read it.
  Bytes read_master(std::size_t n, std::chrono::milliseconds limit = 5s) {
    Bytes out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
      // Polls in 50 ms steps so that the deadline is checked again even when nothing arrives. On
      // timeout the result is shorter than `n`, and the caller's comparison fails; it can also be
      // longer, since each read is appended whole.
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      std::uint8_t buf[4096];
      const auto got = ::read(master_, buf, sizeof buf);
      if (got > 0) out.insert(out.end(), buf, buf + got);
    }
    return out;
  }

  // Declaring recv() here hides the base class's overload, which is why the call has to be
  // qualified.
  RecvResult recv() { return TransportTest::recv(*transport_); }

  int master_ = -1;
  std::string slave_path_;
  std::unique_ptr<UsbTransport> transport_;
};

TEST_F(UsbTransportTest, OpenDescribesThePort) {
  const auto& info = transport_->device_info();
  EXPECT_EQ(info.address, slave_path_);
  EXPECT_EQ(info.kind, TransportKind::Usb);
  EXPECT_FALSE(info.serial_number);  // a pseudo-terminal is no USB device
  EXPECT_TRUE(log_->contains(Level::Debug, log_target::kTransportUsb,
                             fmt::format("Opening USB port: {} (baud: 115200)", slave_path_)));
  EXPECT_TRUE(log_->contains(Level::Info, log_target::kTransportUsb,
                             fmt::format("USB port opened: {} (SN: None)", slave_path_)));
}

TEST_F(UsbTransportTest, OpenFailureCarriesTheSystemText) {
  auto opened = runtime_.block_on(usb::open("/dev/kivo-no-such-port"));
  ASSERT_TRUE(opened.ok());
  ASSERT_FALSE(opened->ok());
  EXPECT_EQ(opened->error().to_string(), "IO error: No such file or directory");
  EXPECT_TRUE(log_->contains(Level::Error, log_target::kTransportUsb,
                             "Failed to open serial port /dev/kivo-no-such-port: No such file or directory"));
}

TEST_F(UsbTransportTest, ControlCharactersPassUntouchedBothWays) {
  // Newline, carriage return, XON, XOFF, ^C, ^D, ^Z, DEL, ^S-^Q pairs: a
  // line discipline left in cooked mode would eat or rewrite each of them.
  const Bytes special = {0x0A, 0x0D, 0x11, 0x13, 0x03, 0x04, 0x1A, 0x7F, 0x0D, 0x0A, 0x13, 0x11, 0x00, 0xFF};
  // The sequence number is made of newline, carriage return, XON and XOFF bytes as well, so the
  // header is tested along with the payload.
  const Bytes in = testing::encode_frame(proto::msg::kGetResp, special, 0x0A0D1113);
  write_master(in);
  auto n = recv();
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(received(*n), in);

  const Bytes out = testing::encode_frame(proto::msg::kGet, special, 0x11130D0A);
  ASSERT_TRUE(send(*transport_, out).ok());
  EXPECT_EQ(read_master(out.size()), out);
  EXPECT_TRUE(log_->contains(Level::Trace, log_target::kTransportUsb, fmt::format("USB send: {} bytes", out.size())));
}

TEST_F(UsbTransportTest, GarbageSplitFramesAndTwoFramesInOneRead) {
  const Bytes a = testing::encode_frame(proto::msg::kGetResp, testing::filled(100, 1), 1);
  const Bytes b = testing::encode_frame(proto::msg::kSetResp, testing::filled(3, 2), 2);
  // The first write is 54 bytes: 4 of garbage and 50 of `a`, which is 120 long. The second is 93:
  // the other 70 of `a` and the 23 of `b`. The raw-receive log lines checked below carry these
  // sizes.
  Bytes first = {0xDE, 0xAD, 0xBE, 0xEF};
  first.insert(first.end(), a.begin(), a.begin() + 50);
  Bytes rest(a.begin() + 50, a.end());
  rest.insert(rest.end(), b.begin(), b.end());

  std::thread device([&] {
    write_master(first);
    // Only once the transport has read the first piece: the frame really
    // arrives in two reads.
    (void)kivo_testing::wait_until([&] {
      return log_->contains(Level::Trace, log_target::kTransportUsb,
                            fmt::format("USB raw recv: {} bytes", first.size()));
    });
    write_master(rest);  // the tail of `a` and all of `b` in one write
  });
  auto n = recv();
  // Joined before any assertion, because a failing ASSERT returns from the test and destroying a
  // joinable thread ends the process.
  device.join();
  ASSERT_TRUE(n.ok());
  EXPECT_TRUE(
      log_->contains(Level::Trace, log_target::kTransportUsb, fmt::format("USB raw recv: {} bytes", rest.size())));
  EXPECT_EQ(received(*n), a);
  EXPECT_TRUE(log_->contains(Level::Trace, log_target::kTransportUsb, "Discarding 4 bytes before magic"));

  // `b` is already buffered: the next receive returns it without a read.
  const auto raw_reads = log_->count_containing(Level::Trace, log_target::kTransportUsb, "USB raw recv");
  const auto t0 = std::chrono::steady_clock::now();
  auto m = recv();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(received(*m), b);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 50ms);
  // An unchanged count proves that no read took place; the time limit above alone would not.
  EXPECT_EQ(log_->count_containing(Level::Trace, log_target::kTransportUsb, "USB raw recv"), raw_reads);
}

TEST_F(UsbTransportTest, OverlongPayloadLengthIsSkipped) {
  Bytes bogus = testing::encode_frame(proto::msg::kGetResp, {}, 1);
  bogus[16] = 1481 & 0xFF;
  bogus[17] = 1481 >> 8;
  // Only the 18-byte header is kept. If the parser believed its length it would wait for 1501
  // bytes while just 46 arrive, and the good frame behind it would never come out.
  bogus.resize(proto::kHeaderLen);
  const Bytes good = testing::encode_frame(proto::msg::kGetResp, testing::filled(8, 1), 2);
  Bytes both = bogus;
  both.insert(both.end(), good.begin(), good.end());
  write_master(both);
  auto n = recv();
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(received(*n), good);
  EXPECT_TRUE(
      log_->contains(Level::Warn, log_target::kTransportUsb, "Frame too large: 1501 bytes (max=1500), skipping"));
}

TEST_F(UsbTransportTest, NoWholeFrameWithinTheReadTimeoutGivesZero) {
  write_master(Bytes{0x57, 0x10, 0x21});  // a frame that never completes
  const auto t0 = std::chrono::steady_clock::now();
  auto n = recv();
  const auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(n.ok());
  // Running out of time is a success with length zero, not an error, so callers have to tell it
  // from a received frame.
  EXPECT_EQ(*n, 0u);
  // The lower bound shows that the receive really waited for more bytes, the upper one that an
  // unfinished frame does not hold it up.
  EXPECT_GE(waited, 95ms);
  EXPECT_LT(waited, 1s);
}

TEST_F(UsbTransportTest, AbandonedReceiveLosesNoBytes) {
  ASSERT_TRUE(runtime_.block_on(testing::recv_loses_race(transport_.get(), &buf_)).value());
  // The read that the dropped receive started is still waiting for bytes.
  const Bytes f = testing::encode_frame(proto::msg::kGetResp, testing::filled(20, 5), 9);
  write_master(f);
  // Gives the pending read time to take the bytes while no receive is waiting, so the next receive
  // must get the frame from what that read left behind.
  std::this_thread::sleep_for(20ms);
  auto n = recv();
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(received(*n), f);
}

TEST_F(UsbTransportTest, HungUpPortFailsTheReceive) {
  ::close(master_);
  // Keeps TearDown() from closing the same descriptor number a second time.
  master_ = -1;
  auto n = recv();
  ASSERT_FALSE(n.ok());
  ASSERT_TRUE(n.error().is<TransportError::Io>());
  // The system's wording is taken from the error rather than fixed here; the test requires only
  // that the log line repeats it.
  const std::string text = n.error().get_if<TransportError::Io>()->message;
  EXPECT_TRUE(log_->contains(Level::Warn, log_target::kTransportUsb, "USB recv error: " + text));
}

}  // namespace
}  // namespace kivo_client::transport
