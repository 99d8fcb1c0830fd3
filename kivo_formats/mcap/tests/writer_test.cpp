/*
 * Drives Writer through whole recordings and judges the result from outside: by the report of
 * kivo_testing::read_mcap, by the raw bytes of the file, or by what a failing sink took in. The
 * usual path is to create a writer, add a schema, add a channel on the schema's id, write
 * messages, finish, and read the file back. That order matters, because a channel names a schema
 * id and a message names a channel id, and the writer rejects ids it has not given out. The fake
 * clock is the only global state that a test changes; files live in the fixture's directory.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kivo_mcap/writer.hpp"
#include "kivo_testing/mcap_reader.hpp"
#include "kivo_testing/result.hpp"
#include "kivo_testing/temp_dir.hpp"
#include "kivo_testing/wait.hpp"

namespace kivo_mcap {
namespace {

namespace fs = std::filesystem;

// A view, not a copy: the text must outlive the call that takes it. write_recording builds its
// JSON anew on each turn of the loop, so the writer has to be done with those bytes when
// write_message returns.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// gtest builds a new fixture object for each test, so dir_ is made anew and a file name used in
// one test does not meet the same name in another.
class McapWriterTest : public ::testing::Test {
 protected:
  fs::path file(std::string_view name) const { return dir_ / name; }

  kivo_testing::TempDir dir_{"kivo_mcap_test_"};
};

// 4 KiB chunks, so that a few hundred messages make several.
WriterOptions options(Compression c) {
  WriterOptions o;
  o.compression = c;
  o.chunk_size = 4096;
  return o;
}

std::vector<std::uint8_t> read_all(const fs::path& p) {
  // istreambuf_iterator hands over raw characters, where istream_iterator would skip whitespace
  // bytes. A file that cannot be opened gives an empty vector, not an error, so a caller comparing
  // two files should first check that one is not empty.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void write_all(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  // The stream is closed when the function returns, so a reader started afterwards sees every
  // byte. Truncation matters where the same path is written again with other content.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

const std::string kSchema = R"({"type":"object","title":"kivo.ImuData"})";

// Three channels with one schema text, ~100 messages each in 4 KiB chunks,
// one Metadata record in between.
void write_recording(Writer& w) {
  // The ASSERT macros return from this helper only. After a failure here the caller still runs on,
  // with the test already marked as failed.
  std::vector<std::uint16_t> channels;
  for (const char* topic : {"/dev1/imu_data/index", "/dev1/imu_data/thumb", "/tf"}) {
    // The schema text is the same each time but the name is the topic, so the three calls give
    // three ids, 1 to 3, and not one shared id.
    const auto schema = w.add_schema(topic, "jsonschema", bytes_of(kSchema));
    ASSERT_TRUE(schema.ok());
    const auto channel = w.add_channel(*schema, topic, "json", {});
    ASSERT_TRUE(channel.ok());
    channels.push_back(*channel);
  }
  for (std::uint32_t i = 0; i < 300; ++i) {
    const std::string json =
        fmt::format(R"({{"header":{{"seq":{},"timestamp_us":{},"frame_id":"imu"}},"x":0.5}})", i, 1000 + i);
    // Messages go round the channels, 100 to each. For i = 4 the index is 4 % 3 = 1, so channel id
    // 2, with log time 1000004000 and publish time 2000000004; the compression test looks for
    // exactly these values.
    const Message m{channels[i % 3], i, 1'000'000'000ULL + i * 1000, 2'000'000'000ULL + i, bytes_of(json)};
    ASSERT_TRUE(w.write_message(m).ok());
    // Written in the middle, so that the record has chunks both before and after it in the data
    // section. The text "Zstd" is plain content here, whatever compression the file has, and the
    // flipped byte test searches for it.
    if (i == 150) {
      ASSERT_TRUE(w.write_metadata("recording_info", {{"channel_count", "3"}, {"compression", "Zstd"}}).ok());
    }
  }
}

TEST_F(McapWriterTest, EveryCompressionGivesAFileTheReferenceReaderAccepts) {
  for (const Compression c : {Compression::Lz4, Compression::Zstd, Compression::None}) {
    SCOPED_TRACE(std::string(compression_name(c)));
    // Each turn uses the same path; creating the writer replaces the file of the turn before.
    const fs::path path = file("rec.mcap");
    {
      auto w = Writer::create(path, options(c));
      ASSERT_TRUE(w.ok());
      write_recording(**w);
      auto stats = (*w)->finish();
      ASSERT_TRUE(stats.ok()) << error_chain_text(stats.error());
      EXPECT_EQ(stats->message_count, 300u);
      EXPECT_EQ(stats->schema_count, 3u);
      EXPECT_EQ(stats->channel_count, 3u);
      EXPECT_EQ(stats->metadata_count, 1u);
      // A message record takes about 98 bytes with its header, so 300 of them come to about 29 KB,
      // or some seven chunks of 4 KiB before compression.
      EXPECT_GT(stats->chunk_count, 3u);
      EXPECT_EQ(stats->message_start_time, 1'000'000'000ULL);
      // The last message has i = 299. The span covers log times; publish times lie a second later
      // and do not count.
      EXPECT_EQ(stats->message_end_time, 1'000'000'000ULL + 299 * 1000);
      EXPECT_EQ(stats->channel_message_counts, (std::map<std::uint16_t, std::uint64_t>{{1, 100}, {2, 100}, {3, 100}}));
    }
    const auto report = kivo_testing::read_mcap(path);
    // Stops here on a rejected file, since the lookups below rely on a full report.
    ASSERT_EQ(report.exit_status, 0) << report.json["errors"].dump();
    const auto& s = report.json["stream"];
    EXPECT_EQ(s["header"]["library"], "kivo_mcap");
    EXPECT_EQ(s["header"]["profile"], "");
    // The records inside chunks first, then the summary repeats them.
    ASSERT_EQ(s["schemas"].size(), 6u);
    ASSERT_EQ(s["channels"].size(), 6u);
    // Looks at the first three entries only, which are the records from the chunks; the copies in
    // the summary follow as entries 3 to 5.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(s["schemas"][i]["id"], i + 1);
      EXPECT_EQ(s["schemas"][i]["encoding"], "jsonschema");
      EXPECT_EQ(s["schemas"][i]["data"], kSchema);
      EXPECT_EQ(s["channels"][i]["id"], i + 1);
      EXPECT_EQ(s["channels"][i]["schema_id"], i + 1);
      EXPECT_EQ(s["channels"][i]["message_encoding"], "json");
      EXPECT_EQ(s["channels"][i]["metadata"], nlohmann::json::object());
    }
    EXPECT_EQ(s["channels"][2]["topic"], "/tf");
    ASSERT_EQ(s["messages"].size(), 300u);
    EXPECT_EQ(s["messages"][4]["channel_id"], 2);
    EXPECT_EQ(s["messages"][4]["sequence"], 4);
    // The report gives 64-bit values as strings and smaller ones as numbers, hence the quotes here
    // and none around the sequence.
    EXPECT_EQ(s["messages"][4]["log_time"], "1000004000");
    EXPECT_EQ(s["messages"][4]["publish_time"], "2000000004");
    EXPECT_EQ(s["messages"][4]["data"], R"({"header":{"seq":4,"timestamp_us":1004,"frame_id":"imu"},"x":0.5})");
    ASSERT_EQ(s["metadata"].size(), 1u);
    EXPECT_EQ(s["metadata"][0]["name"], "recording_info");
    EXPECT_EQ(s["metadata"][0]["metadata"]["channel_count"], "3");
    for (const auto& chunk : s["chunks"]) EXPECT_EQ(chunk["compression"], compression_name(c));
    EXPECT_EQ(s["statistics"]["message_count"], "300");
    EXPECT_EQ(report.json["indexed"]["message_count"], 300);
    EXPECT_EQ(report.json["indexed"]["metadata_indexes"], 1);
    // Every chunk met while streaming must also have an index in the summary, or a reader that
    // seeks would miss its messages.
    EXPECT_EQ(report.json["indexed"]["chunk_indexes"], s["chunks"].size());
    // In MCAP a stored CRC of 0 means that none was computed, and a reader then has nothing to
    // compare. Without this line a writer that left the checksum out would still pass.
    EXPECT_NE(report.json["data_section_crc"]["stored"], 0);
  }
}

// The clock of the chunk age tests.
std::atomic<std::int64_t> g_fake_now_ms{0};
// Time stands still between the steps of a test: the value changes only when g_fake_now_ms is set
// or raised, so ages are exact and need no sleeping.
std::chrono::steady_clock::time_point fake_now() {
  return std::chrono::steady_clock::time_point(std::chrono::milliseconds(g_fake_now_ms.load()));
}

// What the streaming reader finds in the file as it stands.
nlohmann::json stream_of(const fs::path& path) {
  // Streaming only, because a file still being written has no summary and an indexed pass would
  // have nothing to start from.
  const auto report = kivo_testing::read_mcap(path, kivo_testing::McapPasses::Stream);
  EXPECT_EQ(report.exit_status, 0) << report.json.dump();
  return report.json.is_null() ? nlohmann::json::object() : report.json["stream"];
}

TEST_F(McapWriterTest, WhatIsWrittenReachesTheFileAsChunksCloseByAge) {
  const fs::path path = file("live.mcap");
  WriterOptions o = options(Compression::Lz4);
  // One MiB is far more than this test writes, so the size limit never closes a chunk and the age
  // is left as the reason.
  o.chunk_size = 1 << 20;
  o.chunk_age_limit = std::chrono::seconds(1);
  o.clock = &fake_now;
  g_fake_now_ms = 5'000;
  auto w = Writer::create(path, o);
  ASSERT_TRUE(w.ok());
  EXPECT_GT(fs::file_size(path), 8u);  // magic and Header at once

  const auto schema = (*w)->add_schema("/tf", "jsonschema", bytes_of(kSchema));
  const auto channel = (*w)->add_channel(*schema, "/tf", "json", {});
  ASSERT_TRUE(channel.ok());
  // Metadata stands outside chunks, so writing it closes the open chunk, which holds the schema
  // and channel. Both are looked up in the file right below without waiting, so they must be there
  // once this call returns.
  ASSERT_TRUE((*w)->write_metadata("recording_info", {{"channel_count", "1"}}).ok());
  const auto s = stream_of(path);
  EXPECT_FALSE(s["header"].is_null());
  EXPECT_EQ(s["channels"].size(), 1u);
  EXPECT_EQ(s["metadata"].size(), 1u);

  auto message = [&](std::uint32_t i) { return Message{*channel, i, 1'000 + i, 1'000 + i, bytes_of(R"({"x":1})")}; };
  // Taken before any message is written, as the mark that grown() compares with. Each call of
  // grown() moves the mark on, so the next one waits for new bytes and is not satisfied by the old
  // ones.
  std::uintmax_t size = fs::file_size(path);
  // A closed chunk is written by the write thread: the file grows.
  const auto grown = [&] {
    const bool ok = kivo_testing::wait_until([&] { return fs::file_size(path) > size; });
    size = fs::file_size(path);
    return ok;
  };
  // Younger than the limit: the chunk stays open, at a write or when asked.
  ASSERT_TRUE((*w)->write_message(message(0)).ok());
  g_fake_now_ms += 999;
  // The chunk was opened at 5000 ms and it is now 5999, an age of 999 ms against a limit of 1000.
  // One more millisecond makes it due, since the limit itself counts as reached.
  ASSERT_TRUE((*w)->write_message(message(1)).ok());
  ASSERT_TRUE((*w)->close_chunk_if_due().ok());
  EXPECT_EQ((*w)->statistics().chunk_count, 1u);  // the one with the channel
  // At the limit, asked: closed and written.
  g_fake_now_ms += 1;
  ASSERT_TRUE((*w)->close_chunk_if_due().ok());
  EXPECT_EQ((*w)->statistics().chunk_count, 2u);
  // The count goes up when the chunk is closed, but its bytes arrive later from the other thread.
  // Reading the file without this wait could miss the two messages.
  ASSERT_TRUE(grown());
  EXPECT_EQ(stream_of(path)["messages"].size(), 2u);
  // The age counts from the chunk's first record; a write past it closes it.
  ASSERT_TRUE((*w)->close_chunk_if_due().ok());  // nothing open
  g_fake_now_ms += 10'000;
  // The ten idle seconds do not count, as no chunk was open: this message starts one at 16000 ms
  // with age 0. The next write comes at 17000 and finds it due.
  ASSERT_TRUE((*w)->write_message(message(2)).ok());
  EXPECT_EQ((*w)->statistics().chunk_count, 2u);
  g_fake_now_ms += 1'000;
  ASSERT_TRUE((*w)->write_message(message(3)).ok());
  EXPECT_EQ((*w)->statistics().chunk_count, 3u);
  ASSERT_TRUE(grown());
  ASSERT_TRUE((*w)->finish().ok());
  EXPECT_EQ(kivo_testing::read_mcap(path).exit_status, 0);
}

TEST_F(McapWriterTest, IdenticalContentGetsItsIdBack) {
  auto w = Writer::create(file("ids.mcap"), {});
  ASSERT_TRUE(w.ok());
  Writer& writer = **w;
  const auto a = writer.add_schema("a", "jsonschema", bytes_of("{}"));
  const auto a_again = writer.add_schema("a", "jsonschema", bytes_of("{}"));
  // Schema data is compared byte by byte and not as JSON: one added space makes it another schema,
  // with the next id.
  const auto a_other_data = writer.add_schema("a", "jsonschema", bytes_of("{ }"));
  ASSERT_TRUE(a.ok() && a_again.ok() && a_other_data.ok());
  EXPECT_EQ(*a, 1);
  EXPECT_EQ(*a_again, 1);
  EXPECT_EQ(*a_other_data, 2);
  const auto c = writer.add_channel(1, "/a", "json", {{"k", "v"}});
  const auto c_again = writer.add_channel(1, "/a", "json", {{"k", "v"}});
  // The schema id and the metadata are part of a channel's identity as well as the topic, so "/a"
  // can exist three times here.
  const auto c_other_schema = writer.add_channel(2, "/a", "json", {{"k", "v"}});
  const auto c_other_metadata = writer.add_channel(1, "/a", "json", {});
  ASSERT_TRUE(c.ok() && c_again.ok() && c_other_schema.ok() && c_other_metadata.ok());
  EXPECT_EQ(*c, 1);
  EXPECT_EQ(*c_again, 1);
  EXPECT_EQ(*c_other_schema, 2);
  EXPECT_EQ(*c_other_metadata, 3);
  // Only schemas 1 and 2 exist, so 3 is the first id that must be refused.
  EXPECT_EQ(kivo_testing::error_of(writer.add_channel(3, "/b", "json", {})), McapError{McapError::UnknownSchema{3}});
}

// A message far larger than a chunk's buffer (the records outgrow it, and so
// does the room for the compressed chunk), between small ones.
TEST_F(McapWriterTest, AMessageLargerThanTheChunkBufferIsWrittenWhole) {
  std::string big(300 * 1024, 'x');
  // Each letter is 15 places after the one before, modulo 26 (7919 % 26 = 15), giving a, p, e, t
  // and so on. Moved or overwritten bytes therefore show up in the comparison, which a run of one
  // letter would hide.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919 % 26));
  for (const Compression c : {Compression::Lz4, Compression::Zstd, Compression::None}) {
    SCOPED_TRACE(std::string(compression_name(c)));
    const fs::path path = file("big.mcap");
    {
      auto w = Writer::create(path, options(c));
      ASSERT_TRUE(w.ok());
      const auto schema = (*w)->add_schema("/a", "jsonschema", bytes_of(kSchema));
      const auto channel = (*w)->add_channel(*schema, "/a", "json", {});
      ASSERT_TRUE(channel.ok());
      for (std::uint32_t i = 0; i < 3; ++i) {
        // The large message is the middle one, 300 KiB against a chunk size of 4 KiB. The small
        // one after it shows that the writer goes on normally once its buffers have grown.
        ASSERT_TRUE((*w)->write_message({*channel, i, i, i, bytes_of(i == 1 ? std::string_view(big) : "{}")}).ok());
      }
      ASSERT_TRUE((*w)->finish().ok());
    }
    const auto report = kivo_testing::read_mcap(path);
    ASSERT_EQ(report.exit_status, 0) << report.json["errors"].dump();
    const auto& messages = report.json["stream"]["messages"];
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0]["data"], "{}");
    EXPECT_EQ(messages[1]["data"], big);
    EXPECT_EQ(messages[2]["data"], "{}");
  }
}

// A writer takes the chunk buffers of one before it, with that recording's
// bytes still in them: what it writes is the same as on fresh buffers.
TEST_F(McapWriterTest, AWriterOnBuffersOfAnEarlierOneWritesTheSameBytes) {
  // The writer is destroyed at the end of each call, before the next one is created, so its
  // buffers are free to be taken over.
  const auto write = [&](const fs::path& path, Compression c, bool other_content) {
    auto w = Writer::create(path, options(c));
    ASSERT_TRUE(w.ok());
    if (other_content) {
      const auto schema = (*w)->add_schema("/other", "jsonschema", bytes_of("{}"));
      const auto channel = (*w)->add_channel(*schema, "/other", "json", {});
      // These 200 messages of 3000 bytes hold nothing that write_recording produces, so leftovers
      // that leaked into the third file would make it differ from the first.
      const std::string filler(3000, '\xA5');
      for (std::uint32_t i = 0; i < 200; ++i)
        ASSERT_TRUE((*w)->write_message({*channel, i, i, i, bytes_of(filler)}).ok());
    } else {
      write_recording(**w);
    }
    ASSERT_TRUE((*w)->finish().ok());
  };
  for (const Compression c : {Compression::Lz4, Compression::Zstd, Compression::None}) {
    SCOPED_TRACE(std::string(compression_name(c)));
    write(file("first.mcap"), c, false);
    write(file("between.mcap"), c, true);
    write(file("again.mcap"), c, false);
    const auto first = read_all(file("first.mcap"));
    // Two unreadable files would both come back empty and compare as equal; this rules that out.
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(read_all(file("again.mcap")), first);
  }
}

// Reads n bytes as a little-endian number, with n at most 8. It starts at the highest byte: for 06
// 02 and n = 2, v is first 0x02 and then 0x0206, which is 518.
std::uint64_t le(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// A channel that has no message in a chunk has no Message Index record
// after it: every one lists at least one message, and there is one per
// chunk and channel with messages in it.
TEST_F(McapWriterTest, MessageIndexRecordsOnlyForChannelsInTheChunk) {
  const fs::path path = file("index.mcap");
  {
    auto w = Writer::create(path, options(Compression::None));
    ASSERT_TRUE(w.ok());
    const auto schema = (*w)->add_schema("/a", "jsonschema", bytes_of("{}"));
    const auto a = (*w)->add_channel(*schema, "/a", "json", {});
    const auto b = (*w)->add_channel(*schema, "/b", "json", {});
    ASSERT_TRUE(a.ok() && b.ok());
    const std::string json(500, 'j');
    // Channel a alone for some chunks, then b alone.
    for (std::uint32_t i = 0; i < 60; ++i) {
      ASSERT_TRUE((*w)->write_message({i < 30 ? *a : *b, i, i, i, bytes_of(json)}).ok());
    }
    ASSERT_TRUE((*w)->finish().ok());
  }
  ASSERT_EQ(kivo_testing::read_mcap(path).exit_status, 0);
  const auto bytes = read_all(path);
  // Top-level records after the magic, up to the Data End record.
  std::vector<std::vector<std::uint16_t>> channels_after_chunk;
  // A record is one opcode byte, eight length bytes and the content, so 9 bytes must be left to
  // read a head. Records inside a chunk are part of its content and are stepped over with it.
  for (std::size_t at = 8; at + 9 <= bytes.size() && bytes[at] != 0x0F;) {
    const std::uint8_t op = bytes[at];
    const std::uint64_t length = le(&bytes[at + 1], 8);
    if (op == 0x06) channels_after_chunk.emplace_back();
    // Index records belong to the chunk before them, so each goes into the newest list. The
    // content starts with the channel id in two bytes, then the byte length of the entries in
    // four; a length of 0 would be an index without messages.
    if (op == 0x07) {
      ASSERT_FALSE(channels_after_chunk.empty());
      channels_after_chunk.back().push_back(static_cast<std::uint16_t>(le(&bytes[at + 9], 2)));
      EXPECT_GT(le(&bytes[at + 11], 4), 0u) << "an empty Message Index record at " << at;
    }
    // The length leaves out the 9 bytes of opcode and length field, so they are added to reach the
    // next record.
    at += 9 + length;
  }
  // 30 messages of ~530 bytes a channel: a few 4 KiB chunks each, one with
  // both.
  ASSERT_GT(channels_after_chunk.size(), 4u);
  std::size_t both = 0;
  for (const auto& ids : channels_after_chunk) {
    ASSERT_FALSE(ids.empty());
    // Adds 1 for a chunk with two indexes. Channel a stops for good where b starts, so at most the
    // one chunk at the changeover can hold both.
    both += ids.size() == 2;
  }
  EXPECT_LE(both, 1u);
  EXPECT_EQ(channels_after_chunk.front(), std::vector<std::uint16_t>{1});
  EXPECT_EQ(channels_after_chunk.back(), std::vector<std::uint16_t>{2});
}

// Flips the first byte of the last (or first) occurrence of `needle`.
bool flip(std::vector<std::uint8_t>& bytes, std::string_view needle, bool last) {
  const auto n = bytes_of(needle);
  auto it = last ? std::find_end(bytes.begin(), bytes.end(), n.begin(), n.end())
                 : std::search(bytes.begin(), bytes.end(), n.begin(), n.end());
  // Reports a missing needle to the caller, which asserts on it; otherwise a case would go on to
  // test an undamaged file.
  if (it == bytes.end()) return false;
  *it ^= 0x01;
  return true;
}

TEST_F(McapWriterTest, AFlippedByteIsCaughtByTheChecksumOfItsSection) {
  const fs::path good = file("good.mcap");
  {
    // Uncompressed, so that the needles can be found as plain text in the file and a flip damages
    // the content, not a compressed stream.
    auto w = Writer::create(good, options(Compression::None));
    ASSERT_TRUE(w.ok());
    write_recording(**w);
    ASSERT_TRUE((*w)->finish().ok());
  }
  struct Case {
    const char* where;
    std::string_view needle;
    bool last;
    const char* stage;
    const char* message;
  };
  // Each needle lies under a different checksum. The first occurrence of the timestamp is inside a
  // chunk, the last occurrence of the title is in the summary's copy, and "Zstd" is in the
  // Metadata record, which no chunk CRC covers.
  const Case cases[] = {
      {"a message in a chunk", R"("timestamp_us":1004)", false, "stream", "Incorrect chunk CRC"},
      {"a schema repeated in the summary", "kivo.ImuData", true, "indexed", "Incorrect summary CRC"},
      {"the Metadata record", "Zstd", false, "data_section_crc", "Incorrect data section CRC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    auto bytes = read_all(good);
    ASSERT_TRUE(flip(bytes, c.needle, c.last));
    const fs::path bad = file("bad.mcap");
    write_all(bad, bytes);
    const auto report = kivo_testing::read_mcap(bad);
    EXPECT_EQ(report.exit_status, 1);
    EXPECT_FALSE(report.json["valid"].get<bool>());
    // One flip can give several errors, as the bytes of a chunk also count in the data section
    // CRC, so it is enough that the expected one is among them.
    bool found = false;
    for (const auto& e : report.json["errors"]) {
      found |= e["stage"] == c.stage && e["message"].get<std::string>().find(c.message) != std::string::npos;
    }
    EXPECT_TRUE(found) << report.json["errors"].dump();
  }
}

TEST_F(McapWriterTest, ADroppedWriterFinishesItsFile) {
  const fs::path path = file("dropped.mcap");
  {
    auto w = Writer::create(path, options(Compression::Lz4));
    ASSERT_TRUE(w.ok());
    // No finish() follows: leaving the scope destroys the writer, which must write the summary
    // itself. The indexed count below can only be 300 if it did.
    write_recording(**w);
  }
  const auto report = kivo_testing::read_mcap(path);
  ASSERT_EQ(report.exit_status, 0) << report.json["errors"].dump();
  EXPECT_EQ(report.json["indexed"]["message_count"], 300);
}

TEST_F(McapWriterTest, AMessageToAnUnknownChannelFailsWithoutSticking) {
  const fs::path path = file("unknown.mcap");
  auto w = Writer::create(path, options(Compression::Zstd));
  ASSERT_TRUE(w.ok());
  Writer& writer = **w;
  const auto schema = writer.add_schema("/a", "jsonschema", bytes_of("{}"));
  ASSERT_TRUE(schema.ok());
  ASSERT_TRUE(writer.add_channel(*schema, "/a", "json", {}).ok());
  // Ids start at 1 and one channel exists, so 0 and 2 are the nearest wrong ids on either side.
  // Both are refused without using up the writer: the good message after them is accepted and is
  // the only one counted.
  for (const std::uint16_t id : {0, 2}) {
    EXPECT_EQ(kivo_testing::error_of(writer.write_message({id, 0, 1, 1, bytes_of("{}")})),
              McapError{McapError::UnknownChannel{id}});
  }
  EXPECT_TRUE(writer.write_message({1, 0, 1, 1, bytes_of("{}")}).ok());
  const auto stats = writer.finish();
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->message_count, 1u);
  EXPECT_EQ(kivo_testing::error_of(writer.finish()), McapError{McapError::Finished{}});
  EXPECT_EQ(kivo_testing::error_of(writer.write_message({1, 0, 1, 1, bytes_of("{}")})),
            McapError{McapError::Finished{}});
  EXPECT_EQ(kivo_testing::read_mcap(path).exit_status, 0);
}

// A sink that takes `limit` bytes and fails every write from the one that
// would pass it, keeping what it took and counting writes after a failure.
class FailingSink final : public ByteSink {
 public:
  // The writer owns the sink, so the results are kept in objects of the test, which must outlive
  // the writer. They are declared before it for that reason.
  FailingSink(std::size_t limit, std::vector<std::uint8_t>* taken, int* writes_after_failure)
      : limit_(limit), taken_(taken), writes_after_failure_(writes_after_failure) {}
  kivo::Result<kivo::Unit, McapError> write(std::span<const std::uint8_t> bytes) override {
    // The write that fails first is not counted, only those that come after it.
    if (failed_) ++*writes_after_failure_;
    // A write that would pass the limit is refused whole, so taken_ never grows beyond limit_.
    // With a limit of 10 and 8 bytes held, a write of 3 adds nothing.
    if (failed_ || taken_->size() + bytes.size() > limit_) {
      failed_ = true;
      return kivo::err(McapError::io("write MCAP output", ENOSPC));
    }
    taken_->insert(taken_->end(), bytes.begin(), bytes.end());
    return kivo::Unit{};
  }
  kivo::Result<kivo::Unit, McapError> flush() override { return kivo::Unit{}; }

 private:
  std::size_t limit_;
  std::vector<std::uint8_t>* taken_;
  int* writes_after_failure_;
  bool failed_ = false;
};

TEST_F(McapWriterTest, TheFirstOutputErrorSticksAndNoSummaryFollowsIt) {
  // The size of the whole file, to place failures in the data section and in
  // the summary.
  std::vector<std::uint8_t> whole;
  int unused = 0;
  {
    auto w = Writer::create(std::make_unique<FailingSink>(SIZE_MAX, &whole, &unused), options(Compression::Zstd));
    ASSERT_TRUE(w.ok());
    write_recording(**w);
    ASSERT_TRUE((*w)->finish().ok());
  }
  const McapError enospc = McapError::io("write MCAP output", ENOSPC);
  for (const std::size_t limit : {std::size_t{3000}, whole.size() / 2, whole.size() - 100}) {
    SCOPED_TRACE(limit);
    std::vector<std::uint8_t> taken;
    int writes_after_failure = 0;
    auto w =
        Writer::create(std::make_unique<FailingSink>(limit, &taken, &writes_after_failure), options(Compression::Zstd));
    ASSERT_TRUE(w.ok());
    Writer& writer = **w;
    const auto schema = writer.add_schema("/a", "jsonschema", bytes_of(kSchema));
    const auto channel = writer.add_channel(*schema, "/a", "json", {});
    ASSERT_TRUE(channel.ok());
    std::optional<McapError> first;
    const std::string json(200, 'x');
    for (std::uint32_t i = 0; i < 1000 && !first; ++i) {
      auto r = writer.write_message({*channel, i, i, i, bytes_of(json)});
      // The error may show up some messages after the one that caused it, since closed chunks are
      // written by another thread. The loop therefore runs until an error appears, not for a fixed
      // count.
      if (!r.ok()) first = r.error();
    }
    // If all the messages fit below the limit or the failure has not surfaced yet, first stays
    // empty and finish() is the call that must report it.
    if (first) {
      EXPECT_EQ(*first, enospc);
      EXPECT_EQ(kivo_testing::error_of(writer.write_message({*channel, 0, 0, 0, bytes_of(json)})), enospc);
      EXPECT_EQ(kivo_testing::error_of(writer.write_metadata("m", {})), enospc);
      EXPECT_EQ(kivo_testing::error_of(writer.add_schema("/b", "jsonschema", bytes_of("{}"))), enospc);
    }
    EXPECT_EQ(kivo_testing::error_of(writer.finish()), enospc);
    EXPECT_EQ(writes_after_failure, 0);
    EXPECT_LE(taken.size(), limit);
    // Nothing after the failure: no Data End, no footer, no closing magic.
    EXPECT_FALSE(taken.size() >= 8 && std::equal(taken.end() - 8, taken.end(), whole.end() - 8));
  }
}

TEST_F(McapWriterTest, ASinkThatFailsAtOnceFailsTheCreate) {
  std::vector<std::uint8_t> taken;
  int writes_after_failure = 0;
  // With a limit of 0 even the opening magic is refused. Creation must report that itself, and
  // clearing up the half-made writer must not try to write again.
  auto w = Writer::create(std::make_unique<FailingSink>(0, &taken, &writes_after_failure), {});
  EXPECT_EQ(kivo_testing::error_of(std::move(w)), McapError::io("write MCAP output", ENOSPC));
  EXPECT_EQ(writes_after_failure, 0);
}

TEST_F(McapWriterTest, CreatingInAMissingDirectoryFails) {
  const fs::path path = file("missing") / "rec.mcap";
  // The writer does not create missing parent directories; the system's error comes back with the
  // path in its text.
  auto w = Writer::create(path, {});
  EXPECT_EQ(error_chain_text(kivo_testing::error_of(std::move(w))),
            "failed to create " + path.string() + ": No such file or directory (os error 2)");
}

TEST_F(McapWriterTest, CreatingOverAnExistingFileReplacesIt) {
  const fs::path path = file("rec.mcap");
  write_all(path, std::vector<std::uint8_t>(100000, 0xAB));
  {
    auto w = Writer::create(path, {});
    ASSERT_TRUE(w.ok());
  }
  // The old file had 100000 bytes and a recording without messages needs less than 1000, so a
  // larger size would mean that the old content was not cut off. The file is valid even with
  // nothing written to it.
  EXPECT_LT(fs::file_size(path), 1000u);
  EXPECT_EQ(kivo_testing::read_mcap(path).exit_status, 0);
}

}  // namespace
}  // namespace kivo_mcap
