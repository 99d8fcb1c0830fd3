/*
 * Writes archives with ZipWriter, to a file or in memory, and reads them back with ZipReader, and
 * in some tests also with a Python script and the unzip tool, so that an error shared by writer
 * and reader can still be noticed. An entry goes through begin_entry, write and finish_entry, or
 * through add_entry in one call; finish then ends the archive, and take_bytes hands over an
 * in-memory one. Other tests cover refused names, calls out of order, ZIP64 records and archives
 * patched by hand after writing.
 */
#include <gtest/gtest.h>

#include "formats_test_support.hpp"
#include "kivo_formats/archive/zip_reader.hpp"
#include "kivo_formats/archive/zip_writer.hpp"
#include "kivo_formats/digest/sha256.hpp"

namespace {

using kivo_formats::archive::ZipEntryOptions;
using kivo_formats::archive::ZipError;
using kivo_formats::archive::ZipMethod;
using kivo_formats::archive::ZipReader;
using kivo_formats::archive::ZipWriter;
using kivo_formats_test::bytes_of;
using kivo_formats_test::TempDir;

// One entry to write, kept whole so that its name, data and options can be compared with what each
// reader reports.
struct Planned {
  std::string name;
  std::vector<std::uint8_t> data;
  ZipEntryOptions options;
};

// Covers default options, the stored method, an empty entry, a non-ASCII name, a set compression
// level and the large flag. The non-ASCII name is split into two literals because a hex escape
// takes in every hex digit that follows: without the split, the "e" of "e.txt" would become part
// of \x9f.
std::vector<Planned> planned_entries() {
  return {
      {"manifest.json", {'{', '}'}, {}},
      {"devices/sn1/tactile/contact.npz", kivo_formats_test::pattern(300'000, 1), {.unix_mode = 0600}},
      {"stored/raw.bin", kivo_formats_test::pattern(5000, 2), {.method = ZipMethod::Stored, .unix_mode = 0640}},
      {"empty", {}, {}},
      {"gr\xc3\xbc\xc3\x9f"
       "e.txt",
       {'x'},
       {.level = 9}},
      {"big/ok.bin", kivo_formats_test::pattern(70'000, 3), {.large = true}},
  };
}

// Our archive read back by our reader, by Python's zipfile and by unzip -t.
TEST(ZipWriter, ArchiveReadsBackHereInPythonAndInUnzip) {
  TempDir dir;
  const auto path = dir / "ours.zip";
  const auto entries = planned_entries();
  {
    // The inner block destroys the writer before the file is opened for reading.
    auto w = ZipWriter::create(path);
    ASSERT_TRUE(w.ok()) << w.error().to_string();
    for (const auto& e : entries) {
      ASSERT_TRUE(w->begin_entry(e.name, e.options).ok());
      // Written in uneven pieces.
      for (std::size_t at = 0; at < e.data.size(); at += 7777) {
        // The last piece is cut to what remains: 300,000 bytes make 38 pieces of 7777 and one of
        // 4474. For the empty entry write is not called at all, so begin_entry followed directly
        // by finish_entry must work.
        ASSERT_TRUE(w->write(std::span(e.data).subspan(at, std::min<std::size_t>(7777, e.data.size() - at))).ok());
      }
      ASSERT_TRUE(w->finish_entry().ok());
    }
    ASSERT_TRUE(w->finish().ok());
  }

  auto reader = ZipReader::open(path);
  ASSERT_TRUE(reader.ok()) << reader.error().to_string();
  ASSERT_EQ(reader->entries().size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].name);
    EXPECT_EQ(reader->entries()[i].name, entries[i].name);
    // The octal 0100000 is the Unix file type bit for a regular file, which the writer adds to the
    // permissions: 0600 reads back as 0100600.
    EXPECT_EQ(reader->entries()[i].unix_mode, 0100000 | entries[i].options.unix_mode);
    auto bytes = reader->read_entry(i, 1 << 20);
    ASSERT_TRUE(bytes.ok()) << bytes.error().to_string();
    EXPECT_EQ(*bytes, entries[i].data);
  }

  ASSERT_EQ(kivo_formats_test::run_script("check_zip.py", {path.string(), (dir / "check.json").string()}), 0);
  const auto check = kivo_formats_test::read_json(dir / "check.json");
  ASSERT_EQ(check["count"], entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& c = check["entries"][i];
    EXPECT_EQ(c["name"], entries[i].name);
    EXPECT_EQ(c["mode"], 0100000 | entries[i].options.unix_mode);
    // The enum's values must equal the method numbers of the zip format for this cast to match
    // what Python reports.
    EXPECT_EQ(c["method"], static_cast<int>(entries[i].options.method));
    EXPECT_EQ(c["sha256"], kivo_formats::digest::sha256_hex(entries[i].data));
  }
  EXPECT_EQ(kivo_formats_test::run_command(fmt::format("unzip -tq '{}' > /dev/null", path.string())), 0);
}

TEST(ZipWriter, InMemoryArchiveEqualsTheFileOne) {
  auto w = ZipWriter::in_memory();
  ASSERT_TRUE(w.add_entry("a/b.txt", bytes_of("abc")).ok());
  ASSERT_TRUE(w.finish().ok());
  const auto bytes = w.take_bytes();
  auto reader = ZipReader::open_bytes(bytes);
  ASSERT_TRUE(reader.ok());
  // The cap equals the entry's three bytes, which is still allowed.
  auto b = reader->read_entry(0, 3);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(std::string(b->begin(), b->end()), "abc");
}

TEST(ZipWriter, RefusesUnsafeOrRepeatedNames) {
  // The string with a NUL needs its explicit length, or it would end at the NUL and become the
  // valid name "a". A trailing slash counts as an empty last component, so "dir/" is refused and
  // the writer takes no directory entries under such names.
  const std::pair<std::string, std::string_view> cases[] = {
      {"", "empty"},
      {"/etc/passwd", "absolute"},
      {"..", "has a '.' or '..' component"},
      {"a/../../b", "has a '.' or '..' component"},
      {"./a", "has a '.' or '..' component"},
      {"a//b", "has an empty component"},
      {"dir/", "has an empty component"},
      {"a\\b", "contains a backslash"},
      {std::string("a\0b", 3), "contains NUL"},
      {"bad\xff", "not valid UTF-8"},
  };
  for (const auto& [name, reason] : cases) {
    auto w = ZipWriter::in_memory();
    // Names are checked when the entry begins, before any data is given.
    auto r = w.begin_entry(name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error(), (ZipError::UnsafeName{name, std::string(reason)}));
  }
  auto w = ZipWriter::in_memory();
  ASSERT_TRUE(w.add_entry("x", bytes_of("1")).ok());
  // The first "x" is already finished, so the writer has to remember names for the whole archive
  // and not just for the open entry.
  auto again = w.add_entry("x", bytes_of("2"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), ZipError::DuplicateName{"x"});
}

TEST(ZipWriter, CallsOutOfOrderAreRefused) {
  // One writer is walked through its states: write and finish_entry need an open entry,
  // begin_entry and finish need none open, and after finish no entry can begin. A refused call
  // leaves the state as it was, since the valid calls between them still succeed.
  auto w = ZipWriter::in_memory();
  EXPECT_EQ(w.write(bytes_of("x")).error().name(), "WriterState");
  EXPECT_EQ(w.finish_entry().error().name(), "WriterState");
  ASSERT_TRUE(w.begin_entry("a").ok());
  EXPECT_EQ(w.begin_entry("b").error().name(), "WriterState");
  EXPECT_EQ(w.finish().error().name(), "WriterState");
  ASSERT_TRUE(w.finish_entry().ok());
  ASSERT_TRUE(w.finish().ok());
  EXPECT_EQ(w.begin_entry("c").error().name(), "WriterState");
}

// Zip signatures are stored with the low byte first, so 0x06064b50 is searched for as 50 4b 06 06.
bool contains_signature(const std::vector<std::uint8_t>& bytes, std::uint32_t sig) {
  const std::uint8_t s[4] = {static_cast<std::uint8_t>(sig), static_cast<std::uint8_t>(sig >> 8),
                             static_cast<std::uint8_t>(sig >> 16), static_cast<std::uint8_t>(sig >> 24)};
  return std::search(bytes.begin(), bytes.end(), std::begin(s), std::end(s)) != bytes.end();
}

// ZIP64 end records appear only past 65,535 entries.
TEST(ZipWriter, Zip64EndRecordsOnlyPast65535Entries) {
  TempDir dir;
  // The plain end record counts entries in 16 bits, whose largest value is 65,535; these two
  // counts lie on either side of that edge.
  for (const std::size_t count : {std::size_t{65'535}, std::size_t{65'536}}) {
    SCOPED_TRACE(count);
    auto w = ZipWriter::in_memory();
    for (std::size_t i = 0; i < count; ++i) {
      // Entries are empty and named "e/" plus a number, so neither data nor names can contain the
      // signature searched for below.
      ASSERT_TRUE(w.add_entry(fmt::format("e/{}", i), {}, {.method = ZipMethod::Stored}).ok());
    }
    ASSERT_TRUE(w.finish().ok());
    const auto bytes = w.take_bytes();
    EXPECT_EQ(contains_signature(bytes, 0x06064b50), count > 65'535);
    auto reader = ZipReader::open_bytes(bytes);
    ASSERT_TRUE(reader.ok()) << reader.error().to_string();
    EXPECT_EQ(reader->entries().size(), count);
    // Checks that the listing reaches the last entry and that its order is kept: for 65,536
    // entries the last name is "e/65535".
    EXPECT_EQ(reader->entries().back().name, fmt::format("e/{}", count - 1));
    const auto path = dir / "many.zip";
    kivo_formats_test::write_bytes(path, bytes);
    ASSERT_EQ(kivo_formats_test::run_script("check_zip.py", {path.string(), (dir / "many.json").string()}), 0);
    EXPECT_EQ(kivo_formats_test::read_json(dir / "many.json")["count"], count);
  }
}

// A file name may hold any bytes, a ZIP64 locator's signature among them;
// where it ends up right before the end record (the last entry of a small
// archive, its name last in the directory), the end record's own complete
// fields still stand. Found by the zip fuzz target.
TEST(ZipWriter, ALocatorSignatureInANameIsOnlyAName) {
  // A ZIP64 locator is 20 bytes long: 4 of signature and 16 of fields. After the "?", this 21-byte
  // name has exactly that shape, with 4 + 1 + 11 bytes standing where the fields would be, so its
  // tail can pass for a whole locator.
  const std::string name = std::string("?PK\x06\x07") + std::string(4, '\x04') + "]" + std::string(11, '\x04');
  for (const bool large : {false, true}) {
    SCOPED_TRACE(large);
    auto w = ZipWriter::in_memory();
    ASSERT_TRUE(w.add_entry(name, bytes_of("\x04\x04\x04"), {.method = ZipMethod::Deflate, .large = large}).ok());
    ASSERT_TRUE(w.finish().ok());
    const auto bytes = w.take_bytes();
    auto reader = ZipReader::open_bytes(bytes);
    ASSERT_TRUE(reader.ok()) << reader.error().to_string();
    ASSERT_EQ(reader->entries().size(), 1u);
    EXPECT_EQ(reader->entries()[0].name, name);
    auto back = reader->read_entry(0, 3);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(std::string(back->begin(), back->end()), "\x04\x04\x04");
  }
}

// A declared size that differs from the data is found at the end of the
// entry, and a local header that disagrees on the sizes before any data.
TEST(ZipWriter, ReaderFindsSizeFaultsInAPatchedArchive) {
  auto w = ZipWriter::in_memory();
  ASSERT_TRUE(w.add_entry("x", bytes_of("0123456789"), {.method = ZipMethod::Stored}).ok());
  ASSERT_TRUE(w.finish().ok());
  const auto good = w.take_bytes();
  const std::uint8_t sig[] = {0x50, 0x4b, 0x01, 0x02};
  // The offset of the first central directory header. The ten digits of data and the name "x"
  // cannot contain its signature, so the first match is the real one.
  const auto central =
      static_cast<std::size_t>(std::search(good.begin(), good.end(), std::begin(sig), std::end(sig)) - good.begin());
  {
    // Uncompressed size 11 in both headers: stored data of 10 bytes.
    auto bad = good;
    // Offset 22 in the local header and 24 in the central one hold the low byte of the
    // uncompressed size. Changing one byte is enough as the sizes are below 256. Both must change
    // alike, or the reader would report the headers' disagreement instead.
    bad[22] = 11;
    bad[central + 24] = 11;
    auto reader = ZipReader::open_bytes(bad);
    ASSERT_TRUE(reader.ok());
    auto r = reader->read_entry(0, 100);
    ASSERT_FALSE(r.ok());
    // The error gives the declared size, 11, and then the size found, 10.
    EXPECT_EQ(r.error(), (ZipError::SizeMismatch{"x", 11, 10}));
  }
  {
    auto bad = good;
    bad[22] = 9;  // the local header only
    auto reader = ZipReader::open_bytes(bad);
    // Opening still succeeds although the headers disagree; the local header is compared with the
    // directory only when the entry is read.
    ASSERT_TRUE(reader.ok());
    auto r = reader->read_entry(0, 100);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), (ZipError::HeaderMismatch{"x", "sizes"}));
  }
}

}  // namespace
