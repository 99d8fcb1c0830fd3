/*
 * Checks the small value types around resources: status codes and codec errors with their texts,
 * priorities read from a byte, the resource description with its path limit and access bits, and
 * the text form of an IPv4 endpoint. Most cases sit at the edge between accepted and refused
 * input.
 */
#include <gtest/gtest.h>

#include "kivo_core/status.hpp"

namespace kivo_core {
namespace {

TEST(StatusCode, TextsAndReceivedNumbers) {
  struct Case {
    std::uint16_t wire;
    const char* text;
  };
  const Case cases[] = {
      {0, "Success"},         {1, "Internal error"},        {3, "Resource not found"}, {13, "Serialization failed"},
      {15, "Checksum error"}, {16, "Invalid magic number"}, {20, "Too many streams"},  {21, "Node offline"},
      {22, "Internal error"}, {0xffff, "Internal error"},
  };
  // Numbers past the known ones, here 22 and 0xffff, fold into InternalError and so share the text
  // of 1.
  for (const auto& c : cases) EXPECT_EQ(to_string(status_from_u16(c.wire)), c.text) << c.wire;
  EXPECT_EQ(status_from_u16(22), StatusCode::InternalError);
}

TEST(CodecError, Texts) {
  const char* texts[] = {
      "Buffer too small", "Insufficient data", "Invalid magic number", "Unsupported protocol version",
      "Checksum error",   "Payload too large", "Serialization error",  "Deserialization error"};
  // The position in texts is the numeric value of the error, so the list must keep the order of
  // the enum.
  for (std::uint8_t i = 0; i < 8; ++i) EXPECT_EQ(to_string(static_cast<CodecError>(i)), texts[i]);
  EXPECT_EQ(to_string(CodecError::ChecksumError), to_string(StatusCode::ChecksumError));
  EXPECT_EQ(to_string(CodecError::InvalidMagic), to_string(StatusCode::InvalidMagic));
}

TEST(ResourcePriority, OnlyZeroToFour) {
  // The counter is an int, since an 8-bit one would never reach 256.
  for (int v = 0; v < 256; ++v) EXPECT_EQ(priority_from_u8(static_cast<std::uint8_t>(v)).has_value(), v < 5) << v;
}

TEST(ResourceInfo, PathRoomCountsBytes) {
  struct Case {
    std::string path;
    bool fits;
  };
  const Case cases[] = {
      {"", true},
      {"joint_command", true},
      {std::string(32, 'a'), true},
      {std::string(33, 'a'), false},
      {[] {
         // Eleven characters of three bytes each make 33 bytes; a limit counted in characters
         // would let this path through.
         std::string s;
         for (int i = 0; i < 11; ++i) s += "\xe6\x89\x8b";
         return s;
       }(),
       false},  // 33 bytes
  };
  for (const auto& c : cases) {
    // The capture must start before make, which reports a path that is too long on stderr.
    testing::internal::CaptureStderr();
    auto r = ResourceInfo::make(9, c.path, 0x1f, 0x14a, ResourcePriority::Normal);
    std::string err = testing::internal::GetCapturedStderr();
    // On a long path make keeps the other fields and empties only the path, while make_checked
    // below returns no record at all.
    EXPECT_EQ(r.path(), c.fits ? c.path : "");
    EXPECT_EQ(r.resource_id, 9);
    EXPECT_EQ(r.schema_id, 0x14a);
    EXPECT_FALSE(r.internal);
    if (c.fits) {
      EXPECT_EQ(err, "");
    } else {
      // The length is written as 33, so a refused case of another length would not match this
      // text.
      EXPECT_EQ(err, "[kivo_core] ResourceInfo::new: path '" + c.path + "' (len=33) exceeds 32 chars, storing empty\n");
    }
    EXPECT_EQ(ResourceInfo::make_checked(9, c.path, 0, 0, ResourcePriority::Low).has_value(), c.fits);
  }
}

TEST(ResourceInfo, AccessBits) {
  auto all = ResourceInfo::make(1, "x", 0x1f, 0, ResourcePriority::Normal);
  for (auto op : {access::kGet, access::kSet, access::kSubscribe, access::kPublish, access::kExecute})
    EXPECT_TRUE(all.can(op));
  // 0x0a is binary 01010, which grants set and publish only; 0x1f above has all five bits.
  auto some = ResourceInfo::make(1, "x", 0x0a, 0, ResourcePriority::Normal);
  EXPECT_TRUE(some.can(access::kSet));
  EXPECT_TRUE(some.can(access::kPublish));
  EXPECT_FALSE(some.can(access::kGet));
  EXPECT_FALSE(some.can(access::kSubscribe));
  EXPECT_FALSE(some.can(access::kExecute));
}

TEST(Ipv4Endpoint, Formats) {
  EXPECT_EQ(format_ipv4_endpoint({192, 168, 1, 20}, 50001), "192.168.1.20:50001");
  EXPECT_EQ(format_ipv4_endpoint({0, 0, 0, 0}, 1), "0.0.0.0:1");
  EXPECT_EQ(format_ipv4_endpoint({10, 0, 0, 1}, 0), std::nullopt);
}

}  // namespace
}  // namespace kivo_core
