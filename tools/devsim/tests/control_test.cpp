/*
 * Checks the text commands that steer a simulated device, from parsing a message type to the
 * effect on frames it sends. The fixture starts a device from the "example" profile and feeds it
 * lines through run_control_line; two tests also talk to it over UDP and compare the recorded
 * frames with the command given. Table rows within a test share one device, so a row can depend on
 * what earlier rows left behind.
 */
#include "kivo_devsim/control.hpp"

#include <gtest/gtest.h>

#include "test_client.hpp"

namespace kivo_devsim {
namespace {

using namespace std::chrono_literals;
using namespace kivo_devsim::testing;

TEST(ControlTest, MessageTypeNames) {
  struct Case {
    const char* text;
    std::optional<std::uint8_t> type;
  };
  // Names match in either case, and a request and its response share one number, as GET and
  // get_resp are both 0x21. Numbers may be hex or decimal but must fit a byte, so 0x100 gives
  // nothing, like the unknown name PING.
  const Case cases[] = {
      {"GET", 0x21},           {"get_resp", 0x21}, {"HELLO", 0x03}, {"STREAM_DATA", 0x50}, {"stream_fragment", 0x51},
      {"ANY", kAnyType},       {"0x0B", 0x0B},     {"35", 35},      {"EXECUTE", 0x23},     {"PING", std::nullopt},
      {"0x100", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_msg_type(c.text), c.type) << c.text;
  EXPECT_EQ(msg_type_name(0x09), "NODE_TYPE_PAGE_RESP");
  // A number without a name is printed as hex, a form parse_msg_type reads too.
  EXPECT_EQ(msg_type_name(0x42), "0x42");
}

class ControlChannel : public ::testing::Test {
 protected:
  // Runs before each test, so rules, counters and sessions from one test do not reach the next.
  void SetUp() override {
    Options o;
    o.profile = find_profile("example").value();
    o.pty = false;
    dev = std::move(Device::start(std::move(o))).value();
  }
  std::string run(std::string_view line) { return run_control_line(*dev, line); }
  std::unique_ptr<Device> dev;
};

TEST_F(ControlChannel, RepliesOkOrErr) {
  struct Case {
    const char* line;
    const char* reply_start;  // empty: no reply at all
  };
  // The order of the rows matters. "get test_param" expects the profile's 2a and so comes before
  // the "set" that changes it, and the refused "set test_param 7" follows the good one so that the
  // last check can show it changed nothing.
  const Case cases[] = {
      {"", ""},
      {"# a comment", ""},
      {"drop GET", "OK"},
      {"drop GET 0", "ERR N must be a positive number"},
      {"delay HEARTBEAT 100 3", "OK"},
      {"delay HEARTBEAT", "ERR usage: delay TYPE VALUE [N]"},
      {"status GET x", "ERR 'x' is not a number"},
      {"badcrc FROB", "ERR unknown message type 'FROB'"},
      {"frag reorder 2", "OK"},
      {"frag sideways", "ERR usage"},
      {"pages endless", "OK"},
      {"silent 10", "OK"},
      {"resume", "OK"},
      {"skew -5000", "OK"},
      {"burst test_sub 3", "ERR no active stream 'test_sub'"},
      {"emit test_sub 0102", "ERR no active stream 'test_sub'"},
      {"emit test_sub 7", "ERR message must be hex digits"},
      {"emit test_sub", "ERR usage: emit PATH HEX"},
      {"replay test_sub", "ERR usage: replay PATH FILE"},
      {"replay test_sub replay/no_such_file.bin", "ERR cannot read replay file"},
      {"replay nowhere replay/calib_emf_poses.bin", "ERR no resource 'nowhere'"},
      {"replay test_sub replay/calib_emf_poses.bin", "ERR 'test_sub' is not a replay stream"},
      {"get test_param", "VALUE 2a\nOK"},
      {"set test_param 07", "OK"},
      {"set test_param 7", "ERR value must be hex digits"},
      {"get nowhere", "ERR no resource 'nowhere'"},
      {"session", "SESSION none\nOK"},
      {"offline thumb on", "OK"},
      {"offline thumb maybe", "ERR usage: offline NODE on|off"},
      {"tactile-pending 3 50", "OK"},
      {"tactile-pending 5 1", "ERR usage: tactile-pending FINGER(0-4) N"},
      {"info-echo", "OK"},
      {"info-echo 0", "ERR usage: info-echo [N]"},
      {"clear", "OK"},
      {"fly away", "ERR unknown command 'fly'"},
  };
  for (const auto& c : cases) {
    const std::string reply = run(c.line);
    // An empty prefix would match any reply, so these rows are compared for equality instead.
    if (*c.reply_start == '\0') {
      EXPECT_EQ(reply, "") << c.line;
      continue;
    }
    // rfind with position 0 can match at the start only, which makes this a starts-with test.
    EXPECT_EQ(reply.rfind(c.reply_start, 0), 0u) << c.line << " -> " << reply;
    // Must be an ASSERT, because calling back() on an empty string is undefined.
    ASSERT_FALSE(reply.empty()) << c.line;
    EXPECT_EQ(reply.back(), '\n') << c.line;
  }
  // 07 was the last value accepted.
  EXPECT_EQ(dev->value("test_param"), (Bytes{7}));
}

// Each rule command installs the fault it names, with its value, on the type
// it names; the answer the device sends next carries it.
TEST_F(ControlChannel, RuleCommandsInstallTheFaultTheyName) {
  struct Case {
    const char* line;
    const char* applied;
    std::size_t records;  // the answer, and its copy when duplicated
  };
  // The applied text is the fault recorded with the frame, including its value. A dropped answer
  // still counts as one record, as it is logged although it is not sent. The last row puts its
  // rule on HEARTBEAT, so the DISCOVER answer must carry no fault.
  const Case cases[] = {
      {"drop DISCOVER", "drop", 1},
      {"delay DISCOVER 5", "delay 5", 1},
      {"dup DISCOVER", "dup", 2},
      {"status DISCOVER 12", "status 12", 1},
      {"truncate DISCOVER 3", "truncate 3", 1},
      {"oversize DISCOVER", "oversize", 1},
      {"badcrc DISCOVER", "badcrc", 1},
      {"garbage DISCOVER 4", "garbage 4", 1},
      {"split DISCOVER 3", "split 3", 1},
      {"drop HEARTBEAT", "", 1},
  };
  Link udp = Link::udp(dev->udp_port());
  const auto answers = is_tx(msg::kDiscoverResp);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_EQ(run(c.line), "OK\n");
    // Taken before sending, so that index `before` is the first answer to this request and older
    // rows are not counted. The wait is needed because the device answers on its own time.
    const std::size_t before = dev->frames(answers).size();
    udp.send(encode_frame(msg::kDiscover, 0, 1, 0, body(proto::DiscoverReqBody{1, 0})));
    ASSERT_TRUE(dev->wait_count(answers, before + c.records, 5s));
    EXPECT_EQ(dev->frames(answers)[before].fault, c.applied);
    // Removes the rule, which would otherwise still apply to the next row's answer.
    ASSERT_EQ(run("clear"), "OK\n");
  }
}

TEST_F(ControlChannel, RulesAndCountersReachTheWire) {
  Link udp = Link::udp(dev->udp_port());
  // The count of 1 uses the rule up on the first HELLO, so the second one gets its answer through.
  EXPECT_EQ(run("drop HELLO 1"), "OK\n");
  EXPECT_FALSE(udp.request(msg::kHello, 0, 0, body(proto::HelloReqBody{1, 1000, 3})));
  // The device opened the session anyway; a retried HELLO is refused.
  auto again = udp.request(msg::kHello, 0, 0, body(proto::HelloReqBody{1, 1000, 3}));
  ASSERT_TRUE(again);
  EXPECT_EQ(status_of(*again), static_cast<std::uint16_t>(kivo_core::StatusCode::SessionAlreadyExists));

  Bytes bad = encode_frame(msg::kHeartbeat, 1, 1, 0, body(proto::HeartbeatReqBody{1, 0}));
  // Changing the last byte after encoding makes the checksum disagree with the content, and the
  // frame is rejected before it is handled.
  bad.back() ^= 0x55;
  udp.send(bad);
  // Waits until the rejection is recorded; reading the counters straight after the send could miss
  // it.
  ASSERT_TRUE(dev->wait_frame([](const RecordedFrame& f) { return f.reject.has_value(); }, 1s));
  const std::string stats = run("stats");
  // rx=2 is the two HELLOs, with the damaged heartbeat counted under rejected instead. The
  // suppressed frame is the first HELLO's dropped answer.
  EXPECT_NE(stats.find("rx=2 rejected=1"), std::string::npos) << stats;
  EXPECT_NE(stats.find("bad_crc=1"), std::string::npos) << stats;
  EXPECT_NE(stats.find("suppressed=1"), std::string::npos) << stats;

  const std::string frames = run("frames 10");
  EXPECT_NE(frames.find("tx udp"), std::string::npos) << frames;
  EXPECT_NE(frames.find("type=HELLO_RESP"), std::string::npos) << frames;
  EXPECT_NE(frames.find("suppressed fault=\"drop\""), std::string::npos) << frames;
  EXPECT_NE(frames.find("reject=bad-crc"), std::string::npos) << frames;
  // The session from the first HELLO is still open: neither the refused retry nor the bad frame
  // closed it.
  EXPECT_NE(run("session").find("SESSION id=0x"), std::string::npos);
}

}  // namespace
}  // namespace kivo_devsim
