// The hardware-version decoder of the "hw_version" getters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/last_error.hpp"
#include "kivo_sdk_c.h"
#include "records/hw_version.hpp"

namespace kivo_sdk_c::records {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(DecodeHwVersion, FillsTheRecordAndIgnoresTrailingBytes) {
  // Three bytes fill the three one-byte values, so 0xEE is left over; the decode must still return
  // KIVO_OK.
  const Bytes bytes = {1, 2, 3, 0xEE};
  KivoHwVersion hw{};
  ASSERT_EQ(decode_hw_version(bytes.data(), bytes.size(), &hw), KIVO_OK);
  EXPECT_EQ(hw.major, 1);
  EXPECT_EQ(hw.minor, 2);
  EXPECT_EQ(hw.patch, 3);
}

TEST(DecodeHwVersion, Refusals) {
  // The cases keep raw pointers into this vector, so it has to outlive the table.
  const Bytes short_bytes = {1, 2};
  struct Case {
    const std::uint8_t* bytes;
    std::size_t len;
    bool with_out;
    std::int32_t status;
    std::string message;
  };
  const Case cases[] = {
      // The out check comes first.
      {nullptr, 3, false, KIVO_ERR_INVALID_ARG, "__kivo_decode_hw_version: NULL out"},
      {nullptr, 3, true, KIVO_ERR_INVALID_ARG, "__kivo_decode_hw_version: NULL bytes with non-zero len"},
      // NULL with length 0 is empty input, which is too short.
      {nullptr, 0, true, KIVO_ERR_PROTOCOL, "__kivo_decode_hw_version: postcard error: "},
      {short_bytes.data(), short_bytes.size(), true, KIVO_ERR_PROTOCOL, "__kivo_decode_hw_version: postcard error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Non-zero starting values make a write by a refused decode show up; zeros could hide one.
    KivoHwVersion hw{7, 8, 9};
    EXPECT_EQ(decode_hw_version(c.bytes, c.len, c.with_out ? &hw : nullptr), c.status);
    const std::string error = last_error();
    // rfind with position 0 can match only at the start, so this is a prefix test: 0 on a match,
    // npos otherwise.
    EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
    // Protocol messages go on after the prefix with the codec's own reason, so the text must be
    // longer than the prefix.
    if (c.status == KIVO_ERR_PROTOCOL) {
      EXPECT_GT(error.size(), c.message.size());
    }
    EXPECT_EQ(hw.major, 7);  // untouched
  }
}

}  // namespace
}  // namespace kivo_sdk_c::records
