/*
 * Exercises device discovery from raw reply bytes up to whole scans. Replies are parsed,
 * classified by transport and folded round by round, then entries from different transports are
 * merged by serial number. The scan tests run the same path against an emulator on a pty or in a
 * private network. Port enumerator and Zenoh hooks are replaced through process-wide setters, so
 * whoever installs one has to clear it before the next test. The last part checks the guard that
 * keeps a blocked or throwing Zenoh scan from holding up the caller.
 */
#include "kivo_client/discovery/discovery.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "kivo_client/log_targets.hpp"
#include "kivo_devsim/device.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_testing/client/native_emulator.hpp"
#include "kivo_testing/client/zenoh_test_support.hpp"
#include "kivo_testing/emulator.hpp"
#include "link_test_util.hpp"

namespace kivo_client {
namespace {

namespace proto = kivo_core::proto;
using kivo::log::Level;
using testing::Bytes;

// The defaults describe a reply that parses, so a test changes just the field it is about.
struct RespSpec {
  std::uint16_t status = 0;
  std::uint8_t type = proto::msg::kDiscoverResp;
  std::uint16_t model = 1;
  std::uint8_t fw_major = 2, fw_minor = 8, fw_patch = 0;
  std::uint16_t port = 40000;
  std::string sn = "SN1";
  std::array<std::uint8_t, 4> ip{10, 0, 0, 9};
};

// Builds a complete DISCOVER response frame. The serial is copied without a length check, so it
// must fit the body's fixed array; the rest of that array stays zero from the value
// initialisation.
Bytes discover_response(const RespSpec& s) {
  proto::DiscoverRespBody b{};
  b.model = s.model;
  b.fw_version = {s.fw_major, s.fw_minor, s.fw_patch};
  b.port = s.port;
  std::copy(s.sn.begin(), s.sn.end(), b.serial_number.begin());
  b.ip = s.ip;
  // The status goes low byte first, so 4 becomes 04 00; one more byte precedes the postcard body.
  Bytes payload = {static_cast<std::uint8_t>(s.status), static_cast<std::uint8_t>(s.status >> 8), 1};
  const Bytes body = kivo_core::codec::encode_postcard(b);
  payload.insert(payload.end(), body.begin(), body.end());
  return testing::encode_frame(s.type, payload);
}

TEST(ParseDiscoverResponse, ReadsSerialAddressModelAndFirmware) {
  RespSpec s;
  // The literal is split because a hex escape takes every hex digit that follows: written
  // together, the C would become part of the escape.
  s.sn =
      "AB\xFF"
      "C";  // NUL padded by the body, one invalid byte
  s.model = 2;
  s.fw_major = 2, s.fw_minor = 6, s.fw_patch = 9;
  const auto r = parse_discover_response(discover_response(s));
  ASSERT_TRUE(r);
  // EF BF BD is U+FFFD in UTF-8: the invalid byte is replaced and the text around it survives.
  EXPECT_EQ(r->serial_number,
            "AB\xEF\xBF\xBD"
            "C");
  EXPECT_EQ(r->address, "10.0.0.9:40000");
  EXPECT_EQ(r->model, 2);
  EXPECT_EQ((std::array{r->fw_major, r->fw_minor, r->fw_patch}), (std::array<std::uint8_t, 3>{2, 6, 9}));

  // Port 0 means no usable address, yet the reply as a whole still parses.
  s.port = 0;
  EXPECT_EQ(parse_discover_response(discover_response(s))->address, std::nullopt);
}

// Each frame has one defect and is otherwise valid, so a rejection can be traced to a single
// check.
TEST(ParseDiscoverResponse, RejectsOtherFrames) {
  RespSpec bad_status;
  bad_status.status = 4;
  RespSpec wrong_type;
  wrong_type.type = proto::msg::kHelloResp;
  Bytes bad_crc = discover_response(RespSpec{});
  bad_crc.back() ^= 0xFF;
  // The frame and its status are intact, but the body stops after one byte, so it is the body
  // decoder that has to refuse it.
  Bytes short_body = testing::encode_frame(proto::msg::kDiscoverResp, Bytes{0, 0, 1, 1});
  for (const auto& frame : {discover_response(bad_status), discover_response(wrong_type), bad_crc, short_body}) {
    EXPECT_FALSE(parse_discover_response(frame));
  }
}

// Both sides need exactly four parts: 10.0.1 shares its three parts with the other address and
// still does not match.
TEST(SameSubnet, ComparesFirstThreeParts) {
  EXPECT_TRUE(same_subnet("10.0.1.5", "10.0.1.200"));
  EXPECT_FALSE(same_subnet("10.0.1.5", "10.0.2.5"));
  EXPECT_FALSE(same_subnet("10.0.1", "10.0.1.5"));
  EXPECT_FALSE(same_subnet("10.0.1.5.1", "10.0.1.5"));
}

// Zenoh needs all three at once: port 7447, firmware below 2.7.0 and a model other than the glove.
// For example 2.6.9 on 7447 is Zenoh, while 2.7.0 on 7447 and 1.9.0 on port 5000 are UDP.
TEST(ClassifyUdpReply, ModelFirmwareAndPortDecideTheKind) {
  struct Case {
    std::uint16_t model;
    std::array<std::uint8_t, 3> fw;
    std::optional<std::string> address;
    TransportKind kind;
    std::uint8_t stored_model;
  };
  const Case cases[] = {
      {1, {1, 0, 0}, "10.0.0.9:7447", TransportKind::Udp, 1},    // a glove is always native
      {2, {2, 6, 9}, "10.0.0.9:7447", TransportKind::Zenoh, 2},  // old firmware on the Zenoh port
      {2, {2, 7, 0}, "10.0.0.9:7447", TransportKind::Udp, 2},   {2, {1, 9, 0}, "10.0.0.9:5000", TransportKind::Udp, 2},
      {7, {2, 0, 0}, "10.0.0.9:7447", TransportKind::Zenoh, 0},  // unknown model code stored as 0
      {2, {2, 0, 0}, std::nullopt, TransportKind::Zenoh, 2},     // sender address 10.0.0.7:7447 used
  };
  for (const auto& c : cases) {
    DiscoverReply r;
    r.serial_number = "SN";
    r.address = c.address;
    r.model = c.model;
    r.fw_major = c.fw[0], r.fw_minor = c.fw[1], r.fw_patch = c.fw[2];
    const auto d = discovery::classify_udp_reply(r, "10.0.0.7:7447", "10.0.0.1");
    EXPECT_EQ(d.kind, c.kind) << c.model;
    EXPECT_EQ(d.model, c.stored_model);
    // The sender's address stands in only when the reply carried none.
    EXPECT_EQ(d.address, c.address.value_or("10.0.0.7:7447"));
    EXPECT_EQ(d.serial_number, "SN");
    EXPECT_EQ(d.local_ip, "10.0.0.1");
  }
}

DiscoveredDevice udp_entry(std::string address, std::optional<std::string> sn, std::string local) {
  auto d = DiscoveredDevice::udp(std::move(address), std::move(local));
  d.serial_number = std::move(sn);
  return d;
}

TEST(FoldUdpRound, SameSubnetEntryReplacesOtherwiseFirstStays) {
  kivo::log::ScopedCapture log(Level::Debug);
  std::vector<DiscoveredDevice> list;
  discovery::fold_udp_round(list, {udp_entry("10.0.1.9:4000", "A", "10.0.0.1"), udp_entry("x", std::nullopt, "1")});
  // A round from an interface on the device's subnet wins.
  discovery::fold_udp_round(list, {udp_entry("10.0.1.9:4000", "A", "10.0.1.1"), udp_entry("y", std::nullopt, "2")});
  // A later round on another subnet never replaces it.
  discovery::fold_udp_round(list, {udp_entry("10.0.1.9:4000", "A", "10.0.2.1")});
  // Five entries went in; the three for A collapse into one, which keeps its first position.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].local_ip, "10.0.1.1");
  EXPECT_EQ(list[1].address, "x");
  EXPECT_EQ(list[2].address, "y");  // entries without serial number are never merged
  // Exactly one replacement is logged, which shows that the third round left the entry alone.
  EXPECT_EQ(log->count_containing(Level::Debug, log_target::kDiscovery, "Replacing device A local_addr: "), 1u);
}

TEST(MergeBySerial, DirectEntriesWinAndDotsMatchUnderscores) {
  auto usb = DiscoveredDevice::usb("/dev/ttyACM0", std::string("A.1"));
  auto udp = udp_entry("10.0.0.5:4000", "A_1", "10.0.0.1");
  auto udp_b = udp_entry("10.0.0.6:4000", "B.2", "10.0.0.1");
  auto zenoh_b = DiscoveredDevice::zenoh_by_liveliness("B_2");
  auto anon = DiscoveredDevice::usb("/dev/ttyACM1", std::nullopt);
  // Six entries give four. B_2 and B.2 share a key, and the direct UDP entry displaces the
  // liveliness one. A.1 and A_1 also share a key, but both are direct, so the earlier USB entry
  // stays. Entries without a serial have no key, so even two equal ones are kept.
  const auto merged = discovery::merge_by_serial({zenoh_b, usb, anon, udp, udp_b, anon});
  ASSERT_EQ(merged.size(), 4u);
  EXPECT_EQ(merged[0], udp_b);  // took the liveliness entry's place
  EXPECT_EQ(merged[1], usb);
  EXPECT_EQ(merged[2], anon);
  EXPECT_EQ(merged[3], anon);
}

TEST(UsbCandidates, TwinFilterThenVendorAndProduct) {
  using P = discovery::SerialPortInfo;
  auto ours = [](std::string path) { return P{std::move(path), true, 0x0483, 0x5700, "SN"}; };
  {
    // tty.A is dropped because cu.A names the same port; tty.B has no cu twin and stays.
    const auto c = discovery::usb_candidates({ours("/dev/cu.A"), ours("/dev/tty.A"), ours("/dev/tty.B")});
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].address, "/dev/cu.A");
    EXPECT_EQ(c[1].address, "/dev/tty.B");
  }
  {
    // With no cu twin present both tty ports stay. The other two fail on one point each: a
    // different product id, and matching ids on a port not marked as USB.
    const auto c =
        discovery::usb_candidates({ours("/dev/tty.A"), ours("/dev/tty.B"), P{"/dev/ttyUSB0", true, 0x0483, 0x5701, {}},
                                   P{"/dev/ttyS0", false, 0x0483, 0x5700, {}}});
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[1], DiscoveredDevice::usb("/dev/tty.B", std::string("SN")));
  }
}

// ---- USB probe against the emulator's pty presented as a USB port ---------------------

class UsbScan : public ::testing::Test {
 protected:
  void SetUp() override {
    auto profile = kivo_devsim::find_profile("glove");
    ASSERT_TRUE(profile.ok());
    kivo_devsim::Options o;
    o.profile = *profile;
    // Without UDP the pty is the one way to reach the emulator.
    o.udp = false;
    dev_ = kivo_testing::start_emulator(std::move(o));
    ASSERT_NE(dev_, nullptr);
    const std::string path = dev_->pty_path();
    // The path is captured by value, so the enumerator does not depend on this function's locals.
    // It also lists a port that is not USB, which the scan has to pass over.
    discovery::set_port_enumerator([path] {
      return std::optional<std::vector<discovery::SerialPortInfo>>(
          {{"/dev/ttyS9", false, 0, 0, {}}, {path, true, discovery::kUsbVendorId, discovery::kUsbProductId, "USBSTR"}});
    });
  }
  // The enumerator is process-wide; left in place it would hand later tests the path of a pty that
  // is gone.
  void TearDown() override { discovery::set_port_enumerator({}); }

  std::unique_ptr<kivo_devsim::Device> dev_;
};

TEST_F(UsbScan, FindsTheDeviceBehindGarbageAndSplitWrites) {
  dev_->add_fault({kivo_devsim::FaultKind::Garbage, proto::msg::kDiscoverResp, 1, 40});
  const auto found = discovery::scan_usb();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].address, dev_->pty_path());
  // The serial comes from the DISCOVER reply and overrides USBSTR, the string the port listing
  // reported.
  EXPECT_EQ(found[0].serial_number, "GLV0000000000001");
  EXPECT_EQ(found[0].model, model_code::kGlove);
  EXPECT_EQ(found[0].kind, TransportKind::Usb);

  // A reply arriving in pieces has to be reassembled before it is parsed.
  dev_->add_fault({kivo_devsim::FaultKind::Split, proto::msg::kDiscoverResp, 1, 5});
  EXPECT_EQ(discovery::scan_usb().size(), 1u);
}

TEST_F(UsbScan, SilentPortIsDroppedWithItsLine) {
  kivo::log::ScopedCapture log(Level::Debug);
  dev_->go_silent();
  EXPECT_TRUE(discovery::scan_usb().empty());
  EXPECT_TRUE(log->contains(Level::Debug, log_target::kDiscovery,
                            "USB scan: no DISCOVER response on " + dev_->pty_path() + ", device will be ignored"));
}

// ---- UDP rounds in a private network ------------------------------------------------

using testing::discover_emulator;
using testing::shell;

TEST(UdpScan, RoundsPerInterfacePreferTheDevicesSubnet) {
  KIVO_IN_PRIVATE_NETWORK();
  // Two /24 networks on one interface make the scan run two rounds, one per local address.
  if (!shell("ip addr add 10.0.0.1/24 dev lo") || !shell("ip addr add 10.0.1.1/24 dev lo")) {
    GTEST_SKIP() << "cannot add addresses to lo here";
  }
  kivo::log::ScopedCapture log(Level::Debug);
  EXPECT_EQ(discovery::local_interfaces(), (std::vector<NetworkInterface>{{"lo", "10.0.0.1"}, {"lo", "10.0.1.1"}}));

  // A glove that answers on both interfaces, and an old hand on the Zenoh port.
  auto glove = discover_emulator("10.0.1.1", 0, "GLOVE.1", 1, {2, 8, 0});
  auto hand = discover_emulator("10.0.0.1", discovery::kZenohPort, "HAND1", 2, {2, 6, 9});
  ASSERT_TRUE(glove && hand);

  const auto found = discovery::scan_udp();
  ASSERT_EQ(found.size(), 2u);
  // The order of the results is not part of the contract, so the two devices are told apart by
  // serial.
  const auto& g = found[0].serial_number == "GLOVE.1" ? found[0] : found[1];
  const auto& h = found[0].serial_number == "HAND1" ? found[0] : found[1];
  EXPECT_EQ(g.kind, TransportKind::Udp);
  EXPECT_EQ(g.address, glove->udp_endpoint());
  EXPECT_EQ(g.local_ip, "10.0.1.1");
  EXPECT_EQ(g.model, model_code::kGlove);
  // Port 7447 with firmware 2.6.9 and model 2 meets the Zenoh rule, although the device was found
  // by a UDP broadcast.
  EXPECT_EQ(h.kind, TransportKind::Zenoh);
  EXPECT_EQ(h.address, "10.0.0.1:7447");
  EXPECT_EQ(h.local_ip, "10.0.0.1");
  EXPECT_EQ(log->count_containing(Level::Debug, log_target::kDiscovery, "Replacing device GLOVE.1 local_addr: "), 1u);
  EXPECT_TRUE(log->contains(Level::Debug, log_target::kDiscovery, "Broadcast from lo (10.0.1.1)"));
}

// No address is added to the private network here, so there is nothing to broadcast from and the
// scan ends empty instead of failing.
TEST(UdpScan, NoInterfacesFindsNothing) {
  KIVO_IN_PRIVATE_NETWORK();
  kivo::log::ScopedCapture log(Level::Debug);
  EXPECT_TRUE(discovery::scan_udp().empty());
  EXPECT_TRUE(log->contains(Level::Debug, log_target::kDiscovery, "No local interfaces found"));
}

// ---- the Zenoh scan guard -----------------------------------------------------------

// A stand-in scan that blocks until released.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  // The flag changes under the mutex, so a waiter cannot miss the wake-up between testing it and
  // going to sleep. It is never cleared: once released, later waits pass straight through.
  void release() {
    std::lock_guard l(m);
    open = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock l(m);
    // The predicate covers spurious wake-ups and a release that came before the wait.
    cv.wait(l, [&] { return open; });
  }
};

class ZenohGuard : public ::testing::Test {
 protected:
  void TearDown() override { discovery::set_zenoh_scan_hooks({}); }
};

TEST_F(ZenohGuard, WedgedScanTimesOutAndLaterScansAreSkipped) {
  KIVO_IN_PRIVATE_NETWORK();  // the UDP part of the scan broadcasts
  kivo::log::ScopedCapture log(Level::Debug);
  // Gate and flag are shared with the hook because the abandoned scan thread can outlive this
  // call's stack frame.
  auto gate = std::make_shared<Gate>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  ScannedDevice one;
  one.serial_number = "Z1";
  discovery::ZenohScanHooks hooks;
  hooks.manager_scan = [gate, finished, one] {
    gate->wait();
    finished->store(true);
    return std::vector<ScannedDevice>{one};
  };
  hooks.discovery_scan = [] { return std::vector<DiscoveredDevice>{}; };
  // A short limit keeps the test quick; the same number appears in the expected warning.
  hooks.limit = std::chrono::milliseconds(200);
  discovery::set_zenoh_scan_hooks(hooks);

  EXPECT_TRUE(discovery::scan_zenoh_guarded().empty());
  EXPECT_TRUE(
      log->contains(Level::Warn, log_target::kDiscovery,
                    "zenoh scan hard-timeout after 200ms; abandoning wedged thread, no zenoh devices this round"));
  // The first thread still sits at the gate, so this call must return at once without starting a
  // second one.
  EXPECT_TRUE(discovery::scan_zenoh_guarded().empty());
  // A failed listing gives the USB part nothing to probe, which keeps real ports of the machine
  // out of the result.
  discovery::set_port_enumerator([] { return std::optional<std::vector<discovery::SerialPortInfo>>(); });
  EXPECT_TRUE(discovery::scan().empty());  // the USB and UDP parts still run
  discovery::set_port_enumerator({});
  // Two skips: the direct call and the one inside scan(). This is counted before the gate opens,
  // since the retries below may log more of them.
  EXPECT_EQ(log->count_containing(Level::Warn, log_target::kDiscovery,
                                  "zenoh scan skipped: a previous scan thread is still in flight (possibly wedged)"),
            2u);

  gate->release();
  // Once the wedged thread ends, the next scan runs again.
  std::vector<ScannedDevice> got;
  // Polls for up to 100 times 20 ms, about two seconds. The flag is raised just before the hook
  // returns, so the guard may still count the thread as in flight; an empty answer then simply
  // leads to another try.
  for (int i = 0; i < 100 && got.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (finished->load()) got = discovery::scan_zenoh_guarded();
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].serial_number, "Z1");
}

// An exception must not leave the scan thread, as that would terminate the process; the caller
// sees an empty result and a warning.
TEST_F(ZenohGuard, ScanThatThrowsEndsWithoutResult) {
  kivo::log::ScopedCapture log(Level::Debug);
  discovery::ZenohScanHooks hooks;
  hooks.manager_scan = []() -> std::vector<ScannedDevice> { throw std::runtime_error("boom"); };
  discovery::set_zenoh_scan_hooks(hooks);
  EXPECT_TRUE(discovery::scan_zenoh_guarded().empty());
  EXPECT_TRUE(
      log->contains(Level::Warn, log_target::kDiscovery, "zenoh scan thread ended without a result (panicked?)"));
}

// Raises its flag when the thread that owns it ends.
struct ThreadEnd {
  std::shared_ptr<std::atomic<bool>> flag;
  ~ThreadEnd() {
    // Threads that never set a flag own a null pointer and end without effect.
    if (flag) flag->store(true);
  }
};
// Thread-local objects are destroyed as their thread exits, so the flag tells that the thread is
// ending, not merely that the hook has returned.
thread_local ThreadEnd t_thread_end;

TEST_F(ZenohGuard, ScanThreadHasEndedWhenTheScanReturns) {
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "the scan throws" : "the scan answers");
    auto ended = std::make_shared<std::atomic<bool>>(false);
    discovery::ZenohScanHooks hooks;
    hooks.manager_scan = [ended, throws]() -> std::vector<ScannedDevice> {
      // Touching the variable here creates this thread's own instance and arms it.
      t_thread_end.flag = ended;
      if (throws) throw std::runtime_error("boom");
      return {};
    };
    discovery::set_zenoh_scan_hooks(hooks);
    EXPECT_TRUE(discovery::scan_zenoh_guarded().empty());
    // A scan that finishes in time, by answer or by exception, must be waited for until its thread
    // exits; only a timed-out one is abandoned.
    EXPECT_TRUE(ended->load()) << "the scan thread still ran after the scan returned";
  }
}

TEST(ScannedDeviceFrom, AddressGoesToPortOrIp) {
  const auto usb = ScannedDevice::from(DiscoveredDevice::usb("/dev/ttyACM0", std::string("S")));
  EXPECT_EQ(usb.port, "/dev/ttyACM0");
  EXPECT_EQ(usb.ip, std::nullopt);
  EXPECT_EQ(usb.serial_number, "S");
  const auto udp = ScannedDevice::from(DiscoveredDevice::udp("10.0.0.2:4000", "10.0.0.1"));
  EXPECT_EQ(udp.ip, "10.0.0.2:4000");
  EXPECT_EQ(udp.port, std::nullopt);
  EXPECT_EQ(udp.local_ip, "10.0.0.1");
  // A missing serial becomes an empty string here, not an empty optional.
  EXPECT_EQ(udp.serial_number, "");
}

}  // namespace
}  // namespace kivo_client
