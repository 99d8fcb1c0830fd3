// The binary form of queued events and the timestamp text.
#include "kivo_sdk/telemetry/capture_event.hpp"

#include <gtest/gtest.h>

namespace kivo_sdk::telemetry {
namespace {

using namespace std::chrono;

// The total is the sum of its parts: 8 bytes for the record count, 4 x 8 for the text lengths and
// 10 + 36 + 200 + 25 = 271 for the texts, so 8 + 32 + 271 = 311. A change to the layout breaks
// this number.
TEST(CaptureEventCodec, OneRecordOfFourKnownLengthsIs311Bytes) {
  const CaptureEvent e{std::string(10, 'e'), std::string(36, 'd'), std::string(200, 'p'), std::string(25, 't')};
  const std::string bytes = encode_capture_events({e});
  ASSERT_EQ(bytes.size(), 311u);
  // The count comes first, as a u64 with its lowest byte in front. The explicit size 8 keeps the
  // zero bytes, at which a plain C string would end.
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x01\0\0\0\0\0\0\0", 8));
  // Each text: its length as u64 little-endian, then its bytes.
  EXPECT_EQ(bytes.substr(8, 8), std::string("\x0a\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(bytes.substr(16, 10), e.event);
  auto back = decode_capture_events(bytes);
  ASSERT_TRUE(back.ok()) << back.error();
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0], e);
}

TEST(CaptureEventCodec, FourEmptyTextsAre32BytesAndListsRoundTrip) {
  EXPECT_EQ(encode_capture_events({CaptureEvent{}}).size(), 8u + 32u);
  const std::vector<CaptureEvent> list{{"a", "b", "{}", "t"}, {"behavior.sdk_init", "ü", "{\"k\":1}", "x"}};
  auto back = decode_capture_events(encode_capture_events(list));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, list);
}

TEST(CaptureEventCodec, ShortOrInvalidDataFailsAndTrailingBytesAreIgnored) {
  const std::string good = encode_capture_events({{"event", "id", "{}", "ts"}, {"e2", "i2", "{}", "t2"}});
  struct Case {
    const char* what;
    std::string bytes;
    bool ok;
  };
  // Two records are in the data; raising the lowest byte of the count to 3 makes the decoder run
  // out of bytes while reading the third.
  std::string promises_more = good;
  promises_more[0] = 3;
  // The byte 0xFF cannot occur in UTF-8. Encoding takes it as it is, and decoding is what rejects
  // the text.
  std::string bad_utf8 = encode_capture_events({{"ev\xff", "id", "{}", "ts"}});
  // The count decides where decoding stops, so "tail" after the second record does no harm, while
  // a single byte missing from the last text fails the whole list.
  const Case cases[] = {
      {"whole", good, true},
      {"extra bytes after the last record", good + "tail", true},
      {"ends inside the count", good.substr(0, 5), false},
      {"ends inside a record", good.substr(0, good.size() - 1), false},
      {"count promises more records", promises_more, false},
      {"a text that is not UTF-8", bad_utf8, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_capture_events(c.bytes).ok(), c.ok) << c.what;
  }
}

TEST(CaptureEventTimestamp, FractionInTheFewestOfThreeSixOrNineDigits) {
  const system_clock::time_point second{seconds(1'767'225'600)};  // 2026-01-01T00:00:00Z
  struct Case {
    nanoseconds past;
    const char* text;
  };
  const Case cases[] = {
      {nanoseconds(0), "2026-01-01T00:00:00+00:00"},
      {milliseconds(120), "2026-01-01T00:00:00.120+00:00"},
      {microseconds(120), "2026-01-01T00:00:00.000120+00:00"},
      {nanoseconds(120), "2026-01-01T00:00:00.000000120+00:00"},
      {nanoseconds(999'999'999), "2026-01-01T00:00:00.999999999+00:00"},
  };
  for (const Case& c : cases) {
    // The cast brings each fraction to the tick of system_clock. The 120 ns and 999'999'999 ns
    // rows keep their last digits where that tick is one nanosecond.
    EXPECT_EQ(rfc3339_utc(second + duration_cast<system_clock::duration>(c.past)), c.text);
  }
}

}  // namespace
}  // namespace kivo_sdk::telemetry
