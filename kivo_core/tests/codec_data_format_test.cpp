/*
 * Tests encoding and decoding of statically typed values by data format. Postcard and JSON serve
 * the types tried here, while the little-endian format only reads byte vectors among them and
 * refuses the others with a text naming the type. Errors carry the format that was used, the text
 * and, for postcard, its own error code.
 */
#include <gtest/gtest.h>

#include "kivo_core/codec/data_format.hpp"
#include "kivo_testing/core/codec_test_util.hpp"
#include "kivo_testing/result.hpp"

namespace kivo_core::codec {
namespace {

using namespace kivo_core::schemas;
using testing::hex;

using testing::bytes_of;

TEST(DataFormat, ByteVectorPassesThroughTheLittleEndianFormat) {
  // Chosen so that both formats can read it with different results: little-endian takes all five
  // bytes as data, while postcard takes 03 as the count, reads three bytes and leaves ff unread.
  const auto payload = hex("03 01 02 03 ff");
  // Format numbers outside the known ones, here 7 and 255, behave as little-endian.
  for (auto f : {DataFormat::LeBytes, static_cast<DataFormat>(7), static_cast<DataFormat>(255)}) {
    EXPECT_EQ(decode_by_format<Vec<u8>>(f, payload).value(), payload);
    // No bytes mean an empty vector, not an error.
    EXPECT_TRUE(decode_by_format<Vec<u8>>(f, {}).value().empty());
  }
  // Postcard reads a length-prefixed list instead.
  EXPECT_EQ(decode_by_format<Vec<u8>>(DataFormat::Postcard, payload).value(), hex("01 02 03"));
}

TEST(DataFormat, LittleEndianRefusals) {
  struct Case {
    PayloadError got;
    const char* text;
  };
  // The refusal depends on the type, not on the input: four bytes would suit an f32 and an empty
  // input an empty list, yet both are turned down. Vec<u8> can be read in this format but is
  // refused for writing.
  const Case cases[] = {
      {kivo_testing::error_of(decode_by_format<ImuData>(DataFormat::LeBytes, hex("00"))),
       "kivo_core::schemas::generated::imu_data::ImuData does not support le_bytes deserialization"},
      {kivo_testing::error_of(decode_by_format<f32>(static_cast<DataFormat>(9), hex("00 00 00 00"))),
       "f32 does not support le_bytes deserialization"},
      {kivo_testing::error_of(decode_by_format<Vec<f32>>(DataFormat::LeBytes, {})),
       "Vec<f32> does not support le_bytes deserialization"},
      {kivo_testing::error_of(encode_by_format(DataFormat::LeBytes, f64{1.0})),
       "f64 does not support le_bytes serialization"},
      {kivo_testing::error_of(encode_by_format(DataFormat::LeBytes, MitParams{})),
       "kivo_core::schemas::generated::mit_params::MitParams does not support le_bytes serialization"},
      {kivo_testing::error_of(encode_by_format(static_cast<DataFormat>(3), Vec<u8>{1})),
       "Vec<u8> does not support le_bytes serialization"},
  };
  for (const auto& c : cases) {
    // Unknown numbers such as 9 and 3 are reported as LeBytes, not as the number passed in.
    EXPECT_EQ(c.got.codec, DataFormat::LeBytes);
    EXPECT_EQ(c.got.text, c.text);
  }
}

TEST(DataFormat, PostcardAndJsonPaths) {
  // The fourth byte is left over and ignored: postcard decoding here stops after the value, unlike
  // check_bytes, which refuses a remainder.
  EXPECT_EQ(decode_by_format<HwVersion>(DataFormat::Postcard, hex("01 02 03 04")).value(), (HwVersion{1, 2, 3}));
  const auto empty = kivo_testing::error_of(decode_by_format<u32>(DataFormat::Postcard, {}));
  EXPECT_EQ(empty.codec, DataFormat::Postcard);
  EXPECT_EQ(empty.postcard, PostcardError::DeserializeUnexpectedEnd);
  EXPECT_EQ(empty.text, "Hit the end of buffer, expected more data");

  // JSON whitespace on both sides is allowed, while the trailing x in the next check is an error
  // at column 8, just past the seven characters of the array.
  EXPECT_EQ(
      decode_by_format<HwVersion>(DataFormat::Json, bytes_of(" \n{\"major\":1,\"minor\":2,\"patch\":3}\n ")).value(),
      (HwVersion{1, 2, 3}));
  const auto trailing = kivo_testing::error_of(decode_by_format<HwVersion>(DataFormat::Json, bytes_of("[1,2,3]x")));
  EXPECT_EQ(trailing.codec, DataFormat::Json);
  EXPECT_EQ(trailing.text, "trailing characters at line 1 column 8");
  EXPECT_FALSE(decode_by_format<String>(DataFormat::Json, hex("22 61 ff 22")).ok());  // invalid UTF-8

  EXPECT_EQ(encode_by_format(DataFormat::Json, String("a")).value(), bytes_of("\"a\""));
  EXPECT_EQ(encode_by_format(DataFormat::Json, true).value(), bytes_of("true"));
  // A leading 01 and then two little-endian floats: 1.0 is 0x3F800000 and 0.5 is 0x3F000000, with
  // nothing between them.
  EXPECT_EQ(encode_by_format(DataFormat::Postcard, MitParams{{{1.0f, 0.5f}}}).value(),
            hex("01 00 00 80 3f 00 00 00 3f"));
}

TEST(DataFormat, PostcardEncodesFitIn4096Bytes) {
  // A two-byte count and 4094 bytes: exactly 4096, returned at its length.
  const auto fits = encode_by_format(DataFormat::Postcard, Vec<u8>(4094, 7));
  // The size is read through fits-> next, which needs a successful result.
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(fits->size(), 4096u);
  // One more element makes 2 + 4095 = 4097 bytes, the smallest size that overflows.
  const auto over = encode_by_format(DataFormat::Postcard, Vec<u8>(4095, 7));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().postcard, PostcardError::SerializeBufferFull);
  EXPECT_EQ(over.error().text, "The serialize buffer is full");
  // A double has a fixed width in postcard, so even zero takes eight bytes, with no count in
  // front.
  EXPECT_EQ(encode_by_format(DataFormat::Postcard, f64{0}).value().size(), 8u);
}

}  // namespace
}  // namespace kivo_core::codec
