// Configurations of the client's Zenoh sessions, the lease setting and the
// scouting-address override. Nothing here opens a link.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kivo_client/zenoh/session.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_testing/client/zenoh_test_support.hpp"
#include "test_util.hpp"

namespace kivo_client {
namespace {

using kivo::log::Level;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace zn = kivo::zenoh;

// Returns the error text in place of the value, so that a key that cannot be read shows its reason
// in the failed comparison.
std::string value_at(const zn::Config& c, std::string_view key) {
  auto v = c.get_json(key);
  return v.ok() ? *v : "(error: " + v.error().message + ")";
}
// Parsing makes the comparison independent of the order of object members. The error text of
// value_at is not JSON, so a failed read throws here and fails the test.
nlohmann::json json_at(const zn::Config& c, std::string_view key) { return nlohmann::json::parse(value_at(c, key)); }
// Reads the default from a fresh configuration, so the tests can say "left unchanged" without
// repeating the library's default values.
std::string default_at(std::string_view key) { return value_at(zn::Config{}, key); }

using testing::protocol_text;

// Runs the parser on raw environment values and checks the address together with its log line. An
// accepted address is logged as information, a refused one as a warning that names the reason, and
// an unset or blank value leaves no trace.
TEST(ScoutingAddressFromEnv, FormsAndTheirMessages) {
  constexpr std::string_view kFallback = "; falling back to the default multicast scouting address";
  struct Case {
    std::optional<std::string> env;
    std::optional<std::string> address;
    std::optional<std::pair<Level, std::string>> message;
  };
  const Case cases[] = {
      {" \t239.1.2.3:7446  ",
       "239.1.2.3:7446",
       {{Level::Info, "multicast scouting address overridden to 239.1.2.3:7446 via KIVO_ZENOH_SCOUTING_ADDRESS"}}},
      {"[ff02::1]:7446",
       "[ff02::1]:7446",
       {{Level::Info, "multicast scouting address overridden to [ff02::1]:7446 via KIVO_ZENOH_SCOUTING_ADDRESS"}}},
      {"[FF02:0:0:0:0:0:0:1]:7446",
       "[ff02::1]:7446",
       {{Level::Info, "multicast scouting address overridden to [ff02::1]:7446 via KIVO_ZENOH_SCOUTING_ADDRESS"}}},
      {"239.1.2.3",
       std::nullopt,
       {{Level::Warn, "KIVO_ZENOH_SCOUTING_ADDRESS=239.1.2.3 is not a valid ip:port (invalid socket address syntax)" +
                          std::string(kFallback)}}},
      {"239.1.2.3:70000",
       std::nullopt,
       {{Level::Warn,
         "KIVO_ZENOH_SCOUTING_ADDRESS=239.1.2.3:70000 is not a valid ip:port (invalid socket address "
         "syntax)" +
             std::string(kFallback)}}},
      {"239.01.2.3:7446",
       std::nullopt,
       {{Level::Warn,
         "KIVO_ZENOH_SCOUTING_ADDRESS=239.01.2.3:7446 is not a valid ip:port (invalid socket address "
         "syntax)" +
             std::string(kFallback)}}},
      {"ff02::1:7446",
       std::nullopt,
       {{Level::Warn,
         "KIVO_ZENOH_SCOUTING_ADDRESS=ff02::1:7446 is not a valid ip:port (invalid socket address "
         "syntax)" +
             std::string(kFallback)}}},
      {"10.0.0.1:7446",
       std::nullopt,
       {{Level::Warn,
         "KIVO_ZENOH_SCOUTING_ADDRESS=10.0.0.1:7446 is not a multicast group address" + std::string(kFallback)}}},
      {"[::1]:7446",
       std::nullopt,
       {{Level::Warn,
         "KIVO_ZENOH_SCOUTING_ADDRESS=[::1]:7446 is not a multicast group address" + std::string(kFallback)}}},
      {"240.0.0.1:7446",
       std::nullopt,
       {{Level::Warn,
         "KIVO_ZENOH_SCOUTING_ADDRESS=240.0.0.1:7446 is not a multicast group address" + std::string(kFallback)}}},
      {"224.0.0.0:0",
       "224.0.0.0:0",
       {{Level::Info, "multicast scouting address overridden to 224.0.0.0:0 via KIVO_ZENOH_SCOUTING_ADDRESS"}}},
      {"", std::nullopt, std::nullopt},
      {"  \t ", std::nullopt, std::nullopt},
      {"\xff\xfe", std::nullopt, std::nullopt},  // not valid text
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)"));
    // A new capture for each case keeps the lines of earlier cases out of the count below.
    kivo::log::ScopedCapture capture(Level::Trace);
    // A null pointer stands for an unset variable, the way getenv reports it.
    EXPECT_EQ(scouting_address_from_value(c.env ? c.env->c_str() : nullptr), c.address);
    const auto lines = capture.sink().lines();
    if (!c.message) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, c.message->first);
    EXPECT_EQ(lines[0].target, "kivo_client::zenoh::session");
    EXPECT_EQ(lines[0].message, c.message->second);
  }
}

// The result has three states. No locator gives no value, a locator that is not the default UDP
// endpoint gives an empty list, and a match gives one endpoint. Callers must not treat the first
// two as the same.
TEST(ZenohDeviceEndpoints, FromTheLocatorAndTransport) {
  using Endpoints = std::optional<std::vector<std::string>>;
  struct Case {
    std::optional<std::string> proto;  // KIVO_ZENOH_PROTO
    std::optional<std::string> locator;
    Endpoints endpoints;
  };
  const Case cases[] = {
      {std::nullopt, "10.0.0.5:7447", Endpoints{{"udp/10.0.0.5:7447"}}},
      {std::nullopt, "udp/10.0.0.5:7447", Endpoints{{"udp/10.0.0.5:7447"}}},
      {"udp", "10.0.0.5:+7447", Endpoints{{"udp/10.0.0.5:7447"}}},
      {"tcp", "10.0.0.5:7447", Endpoints{{"tcp/10.0.0.5:7447"}}},
      {std::nullopt, "zenoh://SN_1", Endpoints{std::vector<std::string>{}}},
      {std::nullopt, "10.0.0.5:7448", Endpoints{std::vector<std::string>{}}},
      {"tcp", "tcp/10.0.0.5:7447", Endpoints{std::vector<std::string>{}}},
      {std::nullopt, std::nullopt, std::nullopt},
      {"tcp", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zenoh_device_endpoints(c.locator, c.proto ? c.proto->c_str() : nullptr), c.endpoints)
        << c.proto.value_or("(unset)") << " " << c.locator.value_or("(none)");
  }
}

// Pins the settings that the router and client configurations build on, and the defaults the base
// must leave alone.
TEST(SessionConfig, BaseKeys) {
  const std::vector<std::string> none;
  // An empty address list keeps the result independent of the network interfaces of the machine
  // that runs the test.
  auto c = detail::base_session_config_with(none);
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  // Port 0 lets the system choose a free port, so several processes on one host can listen at the
  // same time. The client role listens on nothing.
  EXPECT_EQ(json_at(*c, "listen/endpoints"),
            nlohmann::json::parse(R"({"router":["tcp/0.0.0.0:0"],"peer":["tcp/0.0.0.0:0"],"client":[]})"));
  EXPECT_EQ(value_at(*c, "transport/unicast/lowlatency"), "true");
  // Goes together with the line before: the library refuses to open a session that has lowlatency
  // on while QoS is still enabled, as the last test shows.
  EXPECT_EQ(value_at(*c, "transport/unicast/qos/enabled"), "false");
  // Compared with the current setting and not with a fixed number, because the lease can be
  // changed while the process runs.
  EXPECT_EQ(value_at(*c, "transport/link/tx/lease"), std::to_string(zenoh_lease_ms()));
  // Two seconds, below the three-second limit of open_session_with_timeout, so the layer can
  // report its own timeout before that limit cuts the open short.
  EXPECT_EQ(value_at(*c, "transport/unicast/open_timeout"), "2000");
  EXPECT_EQ(value_at(*c, "transport/unicast/accept_timeout"), "2000");
  // Nothing else changes: mode, scouting switches, connect endpoints keep their defaults.
  for (const char* key : {"mode", "scouting/multicast/enabled", "connect/endpoints", "scouting/multicast/autoconnect",
                          "scouting/gossip/autoconnect", "queries_default_timeout"}) {
    EXPECT_EQ(value_at(*c, key), default_at(key)) << key;
  }
  // The override of the process, when there is one.
  const auto& group = scouting_address();
  EXPECT_EQ(value_at(*c, "scouting/multicast/address"),
            group ? nlohmann::json(*group).dump() : default_at("scouting/multicast/address"));
}

// The addresses select the interfaces used for scouting. An empty list must leave the default in
// place instead of writing an empty value.
TEST(SessionConfig, ScoutingInterfacesAreTheHostAddresses) {
  // Without addresses the default stays.
  auto none = detail::base_session_config_with(std::vector<std::string>{});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(value_at(*none, "scouting/multicast/interface"), default_at("scouting/multicast/interface"));

  const std::vector<std::string> two = {"192.168.1.5", "10.0.0.7"};
  auto c = detail::base_session_config_with(two);
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  // The addresses are joined into one string with commas, in the given order; the key does not
  // hold a JSON list.
  EXPECT_EQ(value_at(*c, "scouting/multicast/interface"), R"("192.168.1.5,10.0.0.7")");

  // The host's list: IPv4 only, never loopback.
  for (const auto& a : detail::host_ipv4_addresses()) {
    // A colon occurs in IPv6 text but not in a plain IPv4 address without a port.
    EXPECT_EQ(a.find(':'), std::string::npos) << a;
    EXPECT_FALSE(a.starts_with("127.")) << a;
  }
}

// A configuration takes the lease at the moment it is built. Changing the setting later affects
// new configurations and leaves existing ones as they are: the first keeps 3000 although the
// setting became 5000 afterwards.
TEST(SessionConfig, LeaseIsReadAtEachBuild) {
  ASSERT_EQ(zenoh_lease_ms(), 3000u);
  auto before = detail::base_session_config_with(std::vector<std::string>{});
  set_zenoh_lease_ms(5000);
  auto after = detail::base_session_config_with(std::vector<std::string>{});
  // Restored before the assertions, since a failing ASSERT returns at once and would leave 5000
  // behind for other tests in this process.
  set_zenoh_lease_ms(3000);
  ASSERT_TRUE(before.ok() && after.ok());
  EXPECT_EQ(value_at(*before, "transport/link/tx/lease"), "3000");
  EXPECT_EQ(value_at(*after, "transport/link/tx/lease"), "5000");
}

// Checks what a router configuration adds to the base for each combination of listen endpoint,
// device endpoints and scouting.
TEST(SessionConfig, RouterForms) {
  struct Case {
    const char* name;
    std::optional<std::string> listen;
    std::vector<std::string> connect;
    bool scouting;
    std::string listen_value;
    std::optional<std::string> connect_value;  // none: left at its default
  };
  const Case cases[] = {
      {"no listen, no endpoints", std::nullopt, {}, false, "[]", std::nullopt},
      {"listen", "tcp/127.0.0.1:7447", {}, true, R"(["tcp/127.0.0.1:7447"])", std::nullopt},
      {"two endpoints in order",
       std::nullopt,
       {"tcp/10.0.0.9:7447", "tcp/10.0.0.2:7447"},
       true,
       "[]",
       R"(["tcp/10.0.0.9:7447","tcp/10.0.0.2:7447"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = router_session_config(c.listen, c.connect, c.scouting);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(value_at(*r, "mode"), R"("router")");
    EXPECT_EQ(value_at(*r, "listen/endpoints"), c.listen_value);
    EXPECT_EQ(value_at(*r, "connect/endpoints"), c.connect_value.value_or(default_at("connect/endpoints")));
    EXPECT_EQ(value_at(*r, "scouting/multicast/enabled"), c.scouting ? "true" : "false");
    EXPECT_EQ(value_at(*r, "transport/unicast/lowlatency"), "true");  // on top of the base
  }
}

// Compares the two configurations that lead to the client role: the plain client, with or without
// a hint, and the probe that looks for a process already sharing the device.
TEST(SessionConfig, ClientAndAttachProbe) {
  auto plain = client_session_config(std::nullopt, false);
  ASSERT_TRUE(plain.ok()) << plain.error().to_string();
  // The mode key is not written for a client, so the session runs in the library's default mode.
  EXPECT_EQ(value_at(*plain, "mode"), default_at("mode"));
  EXPECT_EQ(value_at(*plain, "scouting/multicast/enabled"), "false");
  EXPECT_EQ(value_at(*plain, "connect/endpoints"), default_at("connect/endpoints"));

  auto hinted = client_session_config("tcp/10.0.0.5:7447", true);
  ASSERT_TRUE(hinted.ok()) << hinted.error().to_string();
  EXPECT_EQ(value_at(*hinted, "scouting/multicast/enabled"), "true");
  EXPECT_EQ(value_at(*hinted, "connect/endpoints"), R"(["tcp/10.0.0.5:7447"])");

  auto probe = attach_probe_config("tcp/10.0.0.5:7447");
  ASSERT_TRUE(probe.ok()) << probe.error().to_string();
  EXPECT_EQ(value_at(*probe, "mode"), default_at("mode"));
  EXPECT_EQ(value_at(*probe, "scouting/multicast/enabled"), "true");
  EXPECT_EQ(value_at(*probe, "connect/endpoints"), R"(["tcp/10.0.0.5:7447"])");
  // The probe connects by itself only to routers it discovers, which is the role of a process that
  // owns a device. Other sessions found by scouting or gossip are not joined.
  EXPECT_EQ(value_at(*probe, "scouting/multicast/autoconnect"), R"(["router"])");
  EXPECT_EQ(value_at(*probe, "scouting/gossip/autoconnect"), R"(["router"])");
}

// Without an address the call succeeds and changes nothing, so callers can pass the optional
// override straight through.
TEST(SessionConfig, ScoutingAddressIsAppliedOnlyWhenGiven) {
  zn::Config c;
  ASSERT_TRUE(apply_scouting_address(c, std::nullopt).ok());
  EXPECT_EQ(value_at(c, "scouting/multicast/address"), default_at("scouting/multicast/address"));
  ASSERT_TRUE(apply_scouting_address(c, "239.1.2.3:7446").ok());
  EXPECT_EQ(value_at(c, "scouting/multicast/address"), R"("239.1.2.3:7446")");
}

// Values go into the configuration as whole strings: a quote inside one cannot
// end it early and add keys; the refusal names the whole value.
TEST(SessionConfig, RefusedValuesNameTheirKeyAndTheWholeValue) {
  // Pasted between [" and "], this text would close the list after the first endpoint and add a
  // mode key behind it. Quoted as a whole it is one endpoint string, which the configuration then
  // refuses.
  const std::string hostile = R"(tcp/10.0.0.5:7447"], mode: "client)";
  struct Case {
    const char* name;
    kivo::Result<zn::Config, ClientError> built;
    std::string prefix;
  };
  // The first entry is valid, so the refusal has to come from the second one, and a single bad
  // entry is enough to fail the whole list.
  const std::vector<std::string> hostile_list = {"tcp/10.0.0.1:7447", hostile};
  // The configurations are built while the table is filled; the loop just looks at the results.
  // Both hint forms share one error prefix, while listen and connect have their own.
  Case cases[] = {
      {"hint", client_session_config(hostile, true), "Failed to set router endpoint: "},
      {"probe hint", attach_probe_config(hostile), "Failed to set router endpoint: "},
      {"listen", router_session_config(hostile, {}, true), "Failed to set listen endpoints: "},
      {"connect", router_session_config(std::nullopt, hostile_list, true), "Failed to set connect endpoints: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.built.ok());
    EXPECT_THAT(protocol_text(c.built.error()), StartsWith(c.prefix));
    // The full text must appear in the message, including the part after the quote, so that the
    // user can recognise the value that was refused.
    EXPECT_THAT(protocol_text(c.built.error()), HasSubstr(hostile));
  }
  zn::Config c;
  // This function changes a configuration owned by the caller and reports a bad address as an
  // error, in the same way as the builders.
  auto refused = apply_scouting_address(c, "not an address");
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(protocol_text(refused.error()), StartsWith("Failed to set scouting address: "));
}

// Covers the open that fails at once, as opposed to one that runs into the time limit. The
// settings contradict each other, so the layer refuses them without needing a peer.
TEST(OpenSessionWithTimeout, RefusedOpenNamesTheLayerError) {
  zn::Config c;
  ASSERT_TRUE(c.insert_json5("transport/unicast/lowlatency", "true").ok());  // QoS still on: refused
  auto opened = testing::run(open_session_with_timeout(std::move(c)));
  ASSERT_FALSE(opened.ok());
  EXPECT_THAT(protocol_text(opened.error()), StartsWith("Failed to open Zenoh session: "));
  // The layer's own reason must follow the prefix, because the prefix alone would not say which
  // setting caused the refusal.
  EXPECT_THAT(protocol_text(opened.error()), HasSubstr("lowlatency"));
}

}  // namespace
}  // namespace kivo_client
