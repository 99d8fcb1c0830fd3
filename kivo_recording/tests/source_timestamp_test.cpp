// The source timestamp read from a message's JSON text: the header's
// timestamp_us as ns when it is a plain non-zero unsigned integer whose ns
// fit in 64 bits; the events for an overflow and for text that is not one
// JSON document.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kivo_recording/log_targets.hpp"
#include "kivo_recording/schema_dispatch/source_timestamp.hpp"
#include "kivo_rt/log.hpp"

namespace kivo_recording::schema_dispatch {
namespace {

using kivo::log::Level;
using kivo::log::ScopedCapture;

// Views the characters as bytes without copying them, so the text only has to live until the call
// returns. The default ID suits cases that don't look at the logged schema_id.
std::optional<std::uint64_t> of(std::string_view text, kivo_core::SchemaId id = 0x104) {
  return source_timestamp_ns(id, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The stamp is pasted in as a raw JSON token, so a caller can pass a float, a quoted string, null
// or an array as easily as a number.
std::string with_stamp(std::string_view stamp) {
  return "{\"header\":{\"seq\":1,\"timestamp_us\":" + std::string(stamp) + ",\"frame_id\":\"f\"},\"data\":[1,2]}";
}

TEST(SourceTimestamp, ValuesWithoutAnyLog) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> ns;
  };
  // The largest stamp that converts is 18446744073709551: times 1000 it is 18446744073709551000,
  // just under the 64-bit maximum of 18446744073709551615. 1.0 and 1e6 are whole in value but
  // written as floats, so they give none. Whitespace after the document still leaves it one
  // document.
  const Case cases[] = {
      {with_stamp("1234"), 1234000},
      {with_stamp("18446744073709551"), 18446744073709551000ull},
      {with_stamp("0"), std::nullopt},
      {with_stamp("1.5e6"), std::nullopt},
      {with_stamp("1.0"), std::nullopt},
      {with_stamp("1e6"), std::nullopt},
      {with_stamp("-5"), std::nullopt},
      {with_stamp("\"123\""), std::nullopt},
      {with_stamp("true"), std::nullopt},
      {with_stamp("null"), std::nullopt},
      {with_stamp("[1]"), std::nullopt},
      {with_stamp("18446744073709551616"), std::nullopt},  // above u64
      {"{\"header\":null}", std::nullopt},
      {"{\"header\":{\"seq\":1}}", std::nullopt},
      {"{\"header\":[1234]}", std::nullopt},
      {"{\"cycle_id\":1,\"num_joints\":0,\"joints\":[]}", std::nullopt},  // JointState
      {"{\"timestamp_us\":1234,\"code\":5}", std::nullopt},               // a top-level stamp
      {"7", std::nullopt},
      {"\"text\"", std::nullopt},
      {"[1.5,2.5]", std::nullopt},
      {with_stamp("1234") + " \n\t", 1234000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh capture for each case, at the lowest level, so that even a trace line would fail the
    // case that caused it.
    ScopedCapture cap(Level::Trace);
    EXPECT_EQ(of(c.text), c.ns);
    EXPECT_TRUE(cap->lines().empty());
  }
}

TEST(SourceTimestamp, OverflowWarnsWithTheStampRead) {
  ScopedCapture cap(Level::Trace);
  // One microsecond above the largest stamp that fits: times 1000 it would pass the 64-bit
  // maximum. The ID 0x105 appears in the message in decimal, as 261.
  EXPECT_EQ(of(with_stamp("18446744073709552"), 0x105), std::nullopt);
  const auto lines = cap->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, Level::Warn);
  EXPECT_EQ(lines[0].target, log_target::kSchemaDispatch);
  EXPECT_EQ(lines[0].message,
            "Source timestamp overflows MCAP nanoseconds; using receive time schema_id=261 "
            "timestamp_us=18446744073709552");
}

TEST(SourceTimestamp, TextThatIsNotOneDocumentLogsAnError) {
  // Four ways to fail: no text at all, a document cut off inside the timestamp_us key, a stray
  // character after a complete document, and a second document after the first. The last two hold
  // a readable stamp, yet the whole text is refused.
  for (const std::string text :
       {std::string(), with_stamp("12").substr(0, 30), with_stamp("12") + "x", with_stamp("12") + "{}"}) {
    SCOPED_TRACE(text);
    ScopedCapture cap(Level::Trace);
    EXPECT_EQ(of(text, 0x14A), std::nullopt);
    const auto lines = cap->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, Level::Error);
    EXPECT_EQ(lines[0].target, log_target::kSchemaDispatch);
    // A match at position 0 makes this a prefix check; the error text that follows is left open.
    EXPECT_EQ(lines[0].message.rfind("Serialized topic payload could not be inspected for source timestamp "
                                     "schema_id=330 error=",
                                     0),
              0u)
        << lines[0].message;
  }
}

TEST(SourceTimestamp, NoEventsWhenTheLogIsOff) {
  // The same two inputs that log an error and a warning above must still return none when no event
  // can be recorded.
  ScopedCapture cap(Level::Off);
  EXPECT_EQ(of(""), std::nullopt);
  EXPECT_EQ(of(with_stamp("18446744073709552")), std::nullopt);
  EXPECT_TRUE(cap->lines().empty());
}

}  // namespace
}  // namespace kivo_recording::schema_dispatch
