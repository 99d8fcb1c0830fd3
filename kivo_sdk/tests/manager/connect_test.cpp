// Connect against a scripted device client: the preparation, the address
// rules, the serial-number and hand-side searches with their fallbacks.
#include <gtest/gtest.h>

#include "kivo_rt/log.hpp"
#include "manager/manager_fixture.hpp"

namespace kivo_sdk::manager::testing {
namespace {

using kivo::log::Level;
using kivo::log::ScopedCapture;
using kivo_client::TransportKind;

SdkError unsupported(std::string text) { return SdkError::UnsupportedOperation{std::move(text)}; }

// Gives each test a manager over the scripted client_ and hands_ of the base fixture. Both record
// their calls as strings in order, which is how the tests tell which routes were tried and in what
// sequence. In a test that sets no opener, connects are refused.
class ConnectTest : public ManagerTest {
 protected:
  void SetUp() override { manager_ = make_manager(); }

  // Every connect succeeds with a scripted device of this serial number.
  void open_as(std::string sn) {
    // sn is captured by value because the opener runs later, after open_as has returned.
    client_->set_opener([sn](const std::string&, const std::string&) -> ScriptedClient::Result<SharedDevice> {
      return hand_device(sn);
    });
  }
  // Only connects of `kind` succeed.
  void open_only(std::string kind, std::string sn) {
    // The client passes the kind of connect as the first argument, such as zenoh_sn or discovered.
    // The refusal text includes it, so a test can tell from the error which attempt failed.
    client_->set_opener([kind, sn](const std::string& k, const std::string&) -> ScriptedClient::Result<SharedDevice> {
      if (k != kind) return kivo::err(client_error(fmt::format("{} refused", k)));
      return hand_device(sn);
    });
  }
  std::size_t connect_calls() const {
    return client_->count_calls("connect_") + client_->count_calls("scan") + client_->count_calls("discovery_scan");
  }

  SdkManager::Ptr manager_;
};

// Both the name check and the options check must come before the lease is set and the client is
// called: the empty call list and the zero lease at the end cover both connects.
TEST_F(ConnectTest, InvalidNameAndOptionsReturnBeforeAnyWork) {
  auto named = manager_->connect(ConnectTarget::serial_number("SN1"), "glove.left");
  ASSERT_FALSE(named.ok());
  EXPECT_EQ(named.error(),
            SdkError(SdkError::InvalidDeviceName{"glove.left", "device name cannot contain '.' character"}));

  ConnectOptions o;
  o.auto_time_sync_interval = 0;
  auto opts = manager_->connect(ConnectTarget::serial_number("SN1"), "dev", o);
  ASSERT_FALSE(opts.ok());
  EXPECT_EQ(opts.error().to_string(),
            "Invalid configuration: auto_time_sync_interval cannot be zero; use None to disable");
  EXPECT_TRUE(client_->calls().empty());
  EXPECT_EQ(client_->lease_ms(), 0u);
}

TEST_F(ConnectTest, DefaultOptionsGiveTheClientFourSecondsAndAThreeSecondLease) {
  open_as("ADDR0001");
  auto dev = manager_->connect(ConnectTarget::address("127.0.0.1:5555"), "dev");
  ASSERT_TRUE(dev.ok()) << dev.error().to_string();
  ASSERT_TRUE(client_->last_options());
  EXPECT_EQ(client_->last_options()->request_timeout, 4000u);
  EXPECT_EQ(client_->last_options()->max_retries, 3u);
  EXPECT_EQ(client_->lease_ms(), 3000u);
  EXPECT_EQ(client_->calls(), std::vector<std::string>{"connect_address dev 127.0.0.1:5555"});
  ASSERT_TRUE(manager_->device("dev"));
  EXPECT_EQ((*manager_->device("dev"))->serial_number(), "ADDR0001");

  // The lease is the heartbeat interval times the miss limit: 500 ms with 5 misses gives 2500.
  ConnectOptions o;
  o.heartbeat_interval_ms = 500;
  o.heartbeat_miss_limit = 5;
  (void)manager_->connect(ConnectTarget::address("COM3"), "other", o);
  EXPECT_EQ(client_->lease_ms(), 2500u);  // set by every connect, refused or not
}

// Each target is turned down before a connect is tried, with a text that depends on the reason. A
// missing port is answered with an example to copy, and a bare IPv6 address gets brackets in it,
// since in fe80::1:7447 the port could not be told from the address. With attach_only set, the
// kind of target decides the text.
TEST_F(ConnectTest, AddressRefusals) {
  struct Case {
    ConnectTarget target;
    bool attach_only;
    std::string text;
  };
  const std::string usb_path = "Direct USB path connection not yet supported. Use scan() + connect by SN.";
  const Case cases[] = {
      {ConnectTarget::address("192.0.2.10"), false,
       "connecting by address requires a port, e.g. \"192.0.2.10:7447\" — got \"192.0.2.10\""},
      {ConnectTarget::address("[fe80::1]"), false,
       "connecting by address requires a port, e.g. \"[fe80::1]:7447\" — got \"[fe80::1]\""},
      {ConnectTarget::address("fe80::1"), false,
       "connecting by address requires a port, e.g. \"[fe80::1]:7447\" — got \"fe80::1\""},
      {ConnectTarget::address("/dev/ttyACM0"), false, usb_path},
      {ConnectTarget::address("COM3"), false, usb_path},
      // A scan's Zenoh locator is connected by its serial number, not as an address.
      {ConnectTarget::address("zenoh://GLV0000000000001"), false, usb_path},
      {ConnectTarget::address("usb:0483:2000:HAND01"), true,
       "attach-only connections require a shared Zenoh device target"},
      {ConnectTarget::native_hand({"HAND01", true}), true,
       "attach-only connections are unavailable for native USB targets"},
      {ConnectTarget::native_hand({std::nullopt, false}), true,
       "attach-only connections are unavailable for native USB targets"},
      {ConnectTarget::address("10.0.0.1:5000"), true,
       "attach-only connections require a discovered shared Zenoh device"},
  };
  for (const auto& c : cases) {
    ConnectOptions o;
    o.attach_only = c.attach_only;
    auto r = manager_->connect(c.target, "dev", o);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), unsupported(c.text));
  }
  EXPECT_EQ(client_->count_calls("connect_"), 0u);
  EXPECT_TRUE(hands_->calls().empty());
}

// The address has the usb form but no serial number after the last colon, so it is not routed to a
// native hand. The client gets it as written, and its refusal comes back through
// from_client_error.
TEST_F(ConnectTest, EmptyUsbHandAddressIsAnOrdinaryAddress) {
  auto r = manager_->connect(ConnectTarget::address("usb:0483:2000:"), "dev");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(client_->calls(), std::vector<std::string>{"connect_address dev usb:0483:2000:"});
  EXPECT_EQ(r.error(), SdkError::from_client_error(client_error("refused")));
}

// The colons inside the brackets must not hide the port that follows them. The connect still
// fails, as no opener is set; what counts is that the call reaches the client.
TEST_F(ConnectTest, BracketedIpv6WithPortIsNotRefusedAsBare) {
  auto r = manager_->connect(ConnectTarget::address("[fe80::1]:5000"), "dev");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(client_->calls(), std::vector<std::string>{"connect_address dev [fe80::1]:5000"});
}

// Port 7447 is looked up as a Zenoh device first. The first connect has nothing cached and scans;
// the second uses the record from that scan, so scan appears once. The serial number keeps its dot
// here, unlike in the connect_zenoh_sn calls of later tests, where it becomes an underscore.
TEST_F(ConnectTest, ZenohPortUsesTheCacheThenOneScan) {
  open_as("ZEN.0001");
  ScanRecord zen;
  zen.address = "127.0.0.1:7447";
  zen.serial_number = "ZEN.0001";
  zen.transport = TransportKind::Zenoh;
  client_->set_scan(std::vector<ScanRecord>{zen});

  auto first = manager_->connect(ConnectTarget::address("127.0.0.1:7447"), "z1");
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  auto second = manager_->connect(ConnectTarget::address("127.0.0.1:7447"), "z2");
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  EXPECT_EQ(client_->calls(), (std::vector<std::string>{
                                  "scan",
                                  "connect_zenoh z1 ZEN.0001 127.0.0.1:7447 role=0 share=true",
                                  "connect_zenoh z2 ZEN.0001 127.0.0.1:7447 role=0 share=true",
                              }));
}

// A failed scan costs one warning, not the whole attempt: the same address is then tried over the
// native protocol.
TEST_F(ConnectTest, ZenohPortWithoutADiscoveredDeviceFallsBackToTheNativeProtocol) {
  client_->set_scan(kivo::err(client_error("scan broke")));
  ScopedCapture log(Level::Warn);
  auto r = manager_->connect(ConnectTarget::address("127.0.0.1:7447"), "dev");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(client_->calls(), (std::vector<std::string>{"scan", "connect_address dev 127.0.0.1:7447"}));
  EXPECT_EQ(
      log->count_containing(Level::Warn, kLogTarget, "Zenoh connect-by-address 127.0.0.1:7447: scan fallback failed: "),
      1u);
}

// Both sources, the client's discovery scan and the native hand list, are asked before the search
// gives up. With sharing off, no attempt over Zenoh follows.
TEST_F(ConnectTest, UnknownSerialNumberWithoutSharingMakesNoZenohAttempt) {
  ConnectOptions o;
  o.share_over_zenoh = false;
  auto r = manager_->connect(ConnectTarget::serial_number("NOPE"), "dev", o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), SdkError(SdkError::DeviceNotFound{}));
  EXPECT_EQ(client_->calls(), std::vector<std::string>{"discovery_scan"});
  EXPECT_EQ(hands_->calls(), std::vector<std::string>{"list_hands"});
}

// A device absent from the scan may still be reachable over Zenoh, so one attempt by serial number
// follows, with dots replaced by underscores. If that fails too, the caller sees DeviceNotFound
// and not the client's refusal.
TEST_F(ConnectTest, UnknownSerialNumberTriesZenohAndReportsNotFound) {
  ScopedCapture log(Level::Info);
  auto r = manager_->connect(ConnectTarget::serial_number("SN.X1"), "dev");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), SdkError(SdkError::DeviceNotFound{}));
  EXPECT_EQ(client_->calls(), (std::vector<std::string>{"discovery_scan", "connect_zenoh_sn dev SN_X1"}));
  EXPECT_TRUE(log->contains(Level::Info, kLogTarget, "Device 'SN.X1' not found via scan, trying Zenoh (sn: SN_X1)..."));

  // attach-only reports the Zenoh error itself, with the client-attach role.
  ConnectOptions o;
  o.attach_only = true;
  auto attached = manager_->connect(ConnectTarget::serial_number("SN.X1"), "dev", o);
  ASSERT_FALSE(attached.ok());
  EXPECT_EQ(attached.error(), SdkError::from_client_error(client_error("refused")));
  EXPECT_EQ(client_->calls().back(), "connect_zenoh dev SN.X1 zenoh://SN_X1 role=2 share=true");
}

// Discovery offers a UDP entry, but the opener accepts only zenoh_sn, so the direct attempt fails
// and the Zenoh one succeeds. The exact call list fixes their order.
TEST_F(ConnectTest, SerialNumberDirectFailureFallsBackToZenoh) {
  client_->set_discovery({discovered("127.0.0.1:4000", "GLV.01", TransportKind::Udp)});
  open_only("zenoh_sn", "GLV.01");
  ScopedCapture log(Level::Info);
  auto r = manager_->connect(ConnectTarget::serial_number("GLV.01"), "glove");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(client_->calls(), (std::vector<std::string>{
                                  "discovery_scan",
                                  "connect_discovered glove 127.0.0.1:4000 GLV.01 role=0 share=true",
                                  "connect_zenoh_sn glove GLV_01",
                              }));
  EXPECT_TRUE(
      log->contains(Level::Info, kLogTarget, "Direct connect failed for 'GLV.01', trying Zenoh (sn: GLV_01)..."));
  // The cached entry serves the next connect without a scan.
  (void)manager_->connect(ConnectTarget::serial_number("GLV.01"), "glove2");
  EXPECT_EQ(client_->count_calls("discovery_scan"), 1u);
}

// When both routes fail, the caller gets the direct attempt's error, recognisable by the kind in
// its text, rather than the Zenoh one. Without sharing the result is the same, but the Zenoh
// attempt is not made.
TEST_F(ConnectTest, SerialNumberBothAttemptsFailingReportsTheDirectError) {
  client_->set_discovery({discovered("127.0.0.1:4000", "GLV01", TransportKind::Udp)});
  open_only("none", "GLV01");
  auto r = manager_->connect(ConnectTarget::serial_number("GLV01"), "glove");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), SdkError::from_client_error(client_error("discovered refused")));

  ConnectOptions o;
  o.share_over_zenoh = false;
  auto alone = manager_->connect(ConnectTarget::serial_number("GLV01"), "glove", o);
  ASSERT_FALSE(alone.ok());
  EXPECT_EQ(alone.error(), SdkError::from_client_error(client_error("discovered refused")));
  EXPECT_EQ(client_->count_calls("connect_zenoh"), 1u);  // only the first, shared attempt
}

// A serial number found in the native hand list is opened inside the process, without a connect
// through the client. The tactile gloves are listed after the hand is open and before its backend
// is made. Such a hand offers no shared session to join, so attach-only is refused even though the
// hand is present.
TEST_F(ConnectTest, SerialNumberOfANativeHandOpensItInProcess) {
  hands_->listing = std::vector<NativeHandListing>{{"HANDSN0001", 1, 12}};
  hands_->hand.side = std::uint8_t{0};
  auto r = manager_->connect(ConnectTarget::serial_number("HANDSN0001"), "hand");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(hands_->calls(), (std::vector<std::string>{"list_hands", "open_hand HANDSN0001", "list_tactile_gloves",
                                                       "make_backend HANDSN0001 tactile=false"}));
  EXPECT_EQ(client_->count_calls("connect_"), 0u);

  ConnectOptions o;
  o.attach_only = true;
  auto attached = manager_->connect(ConnectTarget::serial_number("HANDSN0001"), "hand", o);
  ASSERT_FALSE(attached.ok());
  EXPECT_EQ(attached.error(), unsupported("attach-only connections require an existing shared Zenoh session"));
}

TEST_F(ConnectTest, AttachOnlyToADirectEntryJoinsOverZenoh) {
  client_->set_discovery({discovered("127.0.0.1:4000", "GLV01", TransportKind::Udp)});
  open_as("GLV01");
  ConnectOptions o;
  o.attach_only = true;
  auto r = manager_->connect(ConnectTarget::serial_number("GLV01"), "glove", o);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(client_->calls().back(), "connect_zenoh glove GLV01 zenoh://GLV01 role=2 share=true");
}

// KIVK serial numbers count as right and KIVJ ones as left. KIVK0001 is listed twice, over UDP and
// Zenoh, yet it is one device, so the search is not ambiguous and the UDP entry is used.
TEST_F(ConnectTest, HandSideSearch) {
  client_->set_discovery({
      discovered("127.0.0.1:4000", "KIVK0001", TransportKind::Udp),
      discovered("zenoh://KIVK0001", "KIVK0001", TransportKind::Zenoh),
      discovered("/dev/ttyACM0", "KIVJ0002", TransportKind::Usb),
      discovered("127.0.0.1:4001", "KIVX0003", TransportKind::Udp),
  });
  open_as("KIVK0001");
  auto right = manager_->connect(ConnectTarget::handedness(Handedness::Right), "right");
  ASSERT_TRUE(right.ok()) << right.error().to_string();
  EXPECT_EQ(client_->calls().back(), "connect_discovered right 127.0.0.1:4000 KIVK0001 role=0 share=true");
  // All four entries stay listed, so the duplicate is folded only when a device is chosen.
  EXPECT_EQ(manager_->discovered().size(), 4u);

  // The new result holds two different right-hand serial numbers. The error names both; that one
  // is reached over UDP and the other over Zenoh does not settle the choice.
  client_->set_discovery({
      discovered("zenoh://KIVK0001", "KIVK0001", TransportKind::Zenoh),
      discovered("127.0.0.1:4002", "KIVK0009", TransportKind::Udp),
  });
  auto ambiguous = manager_->connect(ConnectTarget::handedness(Handedness::Right), "right");
  ASSERT_FALSE(ambiguous.ok());
  EXPECT_EQ(ambiguous.error(), SdkError(SdkError::AmbiguousHandedness{Handedness::Right, {"KIVK0001", "KIVK0009"}}));
  EXPECT_EQ(ambiguous.error().to_string(),
            "Multiple right devices found via scan: [KIVK0001, KIVK0009]. Connect by SN explicitly to disambiguate.");

  // The current discovery result holds no KIVJ serial number, so the left search finds nothing.
  auto none = manager_->connect(ConnectTarget::handedness(Handedness::Left), "left");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), SdkError(SdkError::DeviceNotFound{}));
}

// The side search takes the serial number from the entry it found, which allows the same Zenoh
// fallback as a connect by serial number, with the dot replaced again.
TEST_F(ConnectTest, HandSideDirectFailureFallsBackToZenoh) {
  client_->set_discovery({discovered("127.0.0.1:4000", "KIVJ.01", TransportKind::Udp)});
  open_only("zenoh_sn", "KIVJ.01");
  ScopedCapture log(Level::Info);
  auto r = manager_->connect(ConnectTarget::handedness(Handedness::Left), "left");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(log->contains(Level::Info, kLogTarget,
                            "Direct connect failed for handedness left (sn 'KIVJ.01'), trying Zenoh (sn: KIVJ_01)..."));
  EXPECT_EQ(client_->calls().back(), "connect_zenoh_sn left KIVJ_01");
}

}  // namespace
}  // namespace kivo_sdk::manager::testing
