/*
 * Pins the rules a recording configuration keeps: which channels add_channel accepts, in which
 * order it tests them, and that a refused channel leaves the list as it was. The remaining cases
 * fix the small conversions around it: compression to text and to the MCAP writer's enum, a byte
 * to a scope, and the set of schema ids that can be recorded. Error texts are compared whole, so
 * rewording a message fails here.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kivo_recording/config/recording_config.hpp"
#include "kivo_recording/schema_dispatch/recordable.hpp"
#include "kivo_testing/result.hpp"

namespace kivo_recording {
namespace {

// The schema id is the same for every channel, so name, scope and serial number alone decide what
// add_channel answers.
ChannelConfig channel(std::string name, ChannelScope scope, std::optional<std::string> device_sn) {
  ChannelConfig c;
  c.name = std::move(name);
  c.device_sn = std::move(device_sn);
  c.schema_id = 0x105;
  c.scope = scope;
  return c;
}

TEST(RecordingConfigTest, ANewConfigurationIsEmpty) {
  const RecordingConfig config(kDefaultChunkSize, RecordingCompression::Lz4);
  EXPECT_TRUE(config.channels.empty());
  EXPECT_TRUE(config.published_channels.empty());
  // 4 * 1024 * 1024, written out so that a changed kDefaultChunkSize is noticed.
  EXPECT_EQ(config.chunk_size, 4'194'304u);
  EXPECT_EQ(config.compression, RecordingCompression::Lz4);
}

TEST(RecordingConfigTest, ADeviceChannelNeedsASerialNumber) {
  RecordingConfig config(kDefaultChunkSize, RecordingCompression::Lz4);
  EXPECT_EQ(kivo_testing::error_of(config.add_channel(channel("c", ChannelScope::Device, std::nullopt))).to_string(),
            "invalid config: channel 'c' has Device scope but no device_sn");
  EXPECT_TRUE(config.channels.empty());
  // The refused attempt above did not reserve the name "c". A Global channel is accepted without a
  // serial number and, on the next line, with one.
  EXPECT_TRUE(config.add_channel(channel("c", ChannelScope::Global, std::nullopt)).ok());
  EXPECT_TRUE(config.add_channel(channel("g", ChannelScope::Global, "SN1")).ok());
  EXPECT_EQ(config.channels.size(), 2u);
}

TEST(RecordingConfigTest, NamesAreUniqueByteForByteAndTheScopeIsCheckedFirst) {
  RecordingConfig config(kDefaultChunkSize, RecordingCompression::Zstd);
  ASSERT_TRUE(config.add_channel(channel("c", ChannelScope::Device, "SN1")).ok());
  ASSERT_TRUE(config.add_channel(channel("C", ChannelScope::Device, "SN1")).ok());
  // A duplicate that also lacks its serial number reports the scope.
  EXPECT_EQ(kivo_testing::error_of(config.add_channel(channel("c", ChannelScope::Device, std::nullopt))).to_string(),
            "invalid config: channel 'c' has Device scope but no device_sn");
  // Global scope makes the missing serial number acceptable, so this call gets as far as the name
  // check. A different scope does not make the name a different one.
  const auto dup = kivo_testing::error_of(config.add_channel(channel("c", ChannelScope::Global, std::nullopt)));
  EXPECT_EQ(dup, RecordingError(RecordingError::DuplicateChannel{"c"}));
  EXPECT_EQ(dup.to_string(), "duplicate channel: c");
  // The duplicate neither replaced the first "c", which keeps its Device scope, nor was appended;
  // channels stay in the order they were added.
  ASSERT_EQ(config.channels.size(), 2u);
  EXPECT_EQ(config.channels[0].name, "c");
  EXPECT_EQ(config.channels[0].scope, ChannelScope::Device);
  EXPECT_EQ(config.channels[1].name, "C");
}

TEST(RecordingConfigTest, CompressionTextsAndWriterCompressions) {
  EXPECT_EQ(to_string(RecordingCompression::Lz4), "Lz4");
  EXPECT_EQ(to_string(RecordingCompression::Zstd), "Zstd");
  EXPECT_EQ(to_string(RecordingCompression::None), "None");
  EXPECT_EQ(to_mcap_compression(RecordingCompression::Lz4), kivo_mcap::Compression::Lz4);
  EXPECT_EQ(to_mcap_compression(RecordingCompression::Zstd), kivo_mcap::Compression::Zstd);
  EXPECT_EQ(to_mcap_compression(RecordingCompression::None), kivo_mcap::Compression::None);
}

TEST(RecordingConfigTest, AnyNonZeroScopeByteIsGlobal) {
  EXPECT_EQ(channel_scope_from_byte(0), ChannelScope::Device);
  EXPECT_EQ(channel_scope_from_byte(1), ChannelScope::Global);
  EXPECT_EQ(channel_scope_from_byte(0xFF), ChannelScope::Global);
}

TEST(RecordableSchemaIdTest, ThePayloadTypesAndNothingElse) {
  using schema_dispatch::is_recordable_schema_id;
  // Several of these border accepted ids: 0x158 and 0x159 lie between 0x157 and 0x15A, and 0x8009
  // follows 0x8008.
  for (const std::uint16_t id : {0x0, 0x107, 0x109, 0x10C, 0x113, 0x119, 0x11E, 0x158, 0x159, 0x8009, 0x8100, 0x9001}) {
    EXPECT_FALSE(is_recordable_schema_id(id)) << std::hex << id;
  }
  for (const std::uint16_t id :
       {0x01, 0x0C, 0x11, 0x15, 0x100, 0x10A, 0x157, 0x15A, 0x211, 0x215, 0x22C, 0x8001, 0x8008, 0x8101, 0x8102}) {
    EXPECT_TRUE(is_recordable_schema_id(id)) << std::hex << id;
  }
  // Also requires the function to stay usable in constant expressions.
  static_assert(is_recordable_schema_id(0x105) && !is_recordable_schema_id(0x9001));
  int count = 0;
  // The counter is wider than an id: a 16-bit one would wrap from 0xFFFF to 0 and the loop would
  // never end. The total catches an id added or removed outside the samples above.
  for (std::uint32_t id = 0; id <= 0xFFFF; ++id) count += is_recordable_schema_id(static_cast<std::uint16_t>(id));
  EXPECT_EQ(count, 119);
}

}  // namespace
}  // namespace kivo_recording
