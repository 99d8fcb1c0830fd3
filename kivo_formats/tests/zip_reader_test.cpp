/*
 * Opens archives made by a Python script and compares what ZipReader lists and extracts with the
 * manifest the script wrote beside them. Further tests cover damaged archives, the caps on entry
 * size and entry count, and input held in memory. The archives are made once and shared by the
 * tests of the fixture, which only read them; the last test builds its own short inputs and needs
 * no fixture.
 */
#include <gtest/gtest.h>

#include "formats_test_support.hpp"
#include "kivo_formats/archive/zip_reader.hpp"
#include "kivo_formats/digest/sha256.hpp"

namespace {

using kivo_formats::archive::ZipError;
using kivo_formats::archive::ZipReader;
using kivo_formats_test::TempDir;

// Holds the directory of generated archives and its manifest in static members, so the script runs
// once for the suite and not before each test.
class ZipReaderTest : public ::testing::Test {
 protected:
  // The directory must exist before the script runs, and the script must succeed before its
  // zips.json can be read. A failed assertion returns here, leaving manifest_ null.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    ASSERT_EQ(kivo_formats_test::run_script("make_zips.py", {dir_->path().string()}), 0);
    manifest_ = new nlohmann::json(kivo_formats_test::read_json(*dir_ / "zips.json"));
  }
  // Either pointer may still be null if the setup stopped early; deleting null does nothing.
  static void TearDownTestSuite() {
    delete manifest_;
    delete dir_;
  }
  static std::filesystem::path zip(std::string_view name) { return *dir_ / (std::string(name) + ".zip"); }

  static inline TempDir* dir_ = nullptr;
  static inline nlohmann::json* manifest_ = nullptr;
};

TEST_F(ZipReaderTest, ReadsEveryEntryOfPythonArchives) {
  // Each label is both the archive's file name and its key in the manifest; the number is the
  // compression method its file entries must report.
  const std::pair<const char*, std::uint16_t> cases[] = {{"stored", 0}, {"deflate", 8},       {"bzip2", 12},
                                                         {"zip64", 8},  {"zip64_records", 0}, {"zstd", 93}};
  for (const auto& [label, method] : cases) {
    SCOPED_TRACE(label);
    auto reader = ZipReader::open(zip(label));
    ASSERT_TRUE(reader.ok()) << reader.error().to_string();
    const auto& expected = (*manifest_)[label];
    ASSERT_EQ(reader->entries().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const auto& e = reader->entries()[i];
      SCOPED_TRACE(e.name);
      EXPECT_EQ(e.name, expected[i]["name"].get<std::string>());
      EXPECT_EQ(e.is_directory, expected[i]["dir"].get<bool>());
      ASSERT_TRUE(e.unix_mode.has_value());
      EXPECT_EQ(*e.unix_mode, expected[i]["mode"].get<std::uint32_t>());
      // The method is compared for files only; a directory entry may report another one.
      if (!e.is_directory) {
        EXPECT_EQ(e.method, method);
      }
      EXPECT_FALSE(e.encrypted);
      // Directories are read and hashed too. The cap of 1 << 20 is 1,048,576 bytes, so no entry in
      // these archives may be larger.
      auto bytes = reader->read_entry(i, 1 << 20);
      ASSERT_TRUE(bytes.ok()) << bytes.error().to_string();
      EXPECT_EQ(kivo_formats::digest::sha256_hex(*bytes), expected[i]["sha256"].get<std::string>());
    }
  }
}

TEST_F(ZipReaderTest, FindsEntriesByExactName) {
  auto reader = ZipReader::open(zip("deflate"));
  ASSERT_TRUE(reader.ok());
  // The index is zero-based, so this is the third entry. The bare file name below finds nothing,
  // since the whole stored path has to match.
  EXPECT_EQ(reader->find("sub/b.bin"), std::optional<std::size_t>(2));
  EXPECT_EQ(reader->find("b.bin"), std::nullopt);
}

// Each damage has its own error, found either when the archive is opened or
// when the damaged entry is read.
TEST_F(ZipReaderTest, EachFaultHasItsOwnError) {
  struct Case {
    const char* file;
    bool at_open;
    std::string_view error;
    std::string text;
  };
  // For a case with at_open false, the fault must sit in entry 2 and entry 0 must stay readable,
  // because the loop reads exactly those two.
  const Case cases[] = {
      {"flipped", false, "CrcMismatch", ""},
      {"encrypted", false, "Encrypted", "zip entry sub/b.bin is encrypted"},
      {"method14", false, "UnknownMethod", "zip entry sub/b.bin uses unsupported compression method 14"},
      {"nul_name", true, "NameHasNul", "zip entry 2 has a NUL byte in its name"},
      {"bad_utf8", true, "NameNotUtf8", "zip entry 2 name is not valid UTF-8"},
      {"local_name", false, "HeaderMismatch",
       "zip entry sub/b.bin: local header disagrees with the central directory on the name"},
      {"cut_middle", true, "DataOutsideFile", "zip central directory lies outside the file"},
      {"cut_tail", true, "NoEndRecord", "not a zip archive: no end of central directory record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto reader = ZipReader::open(zip(c.file));
    std::optional<ZipError> error;
    if (c.at_open) {
      ASSERT_FALSE(reader.ok());
      error = reader.error();
    } else {
      ASSERT_TRUE(reader.ok()) << reader.error().to_string();
      // The other entries still read.
      EXPECT_TRUE(reader->read_entry(0, 1 << 20).ok());
      auto bytes = reader->read_entry(2, 1 << 20);
      ASSERT_FALSE(bytes.ok());
      error = bytes.error();
    }
    EXPECT_EQ(error->name(), c.error) << error->to_string();
    // An empty text means only the error's name is compared, as for "flipped".
    if (!c.text.empty()) {
      EXPECT_EQ(error->to_string(), c.text);
    }
  }
}

TEST_F(ZipReaderTest, InflatingPastTheCapStopsAfterCapPlusOneBytes) {
  auto reader = ZipReader::open(zip("bomb"));
  ASSERT_TRUE(reader.ok());
  auto entry = reader->open_entry(0, 1000);
  ASSERT_TRUE(entry.ok());
  std::vector<std::uint8_t> buf(300);
  std::uint64_t total = 0;
  // Only the error or a failed assertion leaves this loop. With full reads the counts would be
  // 300, 300, 300 and 101, which makes 1001, and then the error; the one byte past the cap is how
  // the reader learns that the entry is too large.
  for (;;) {
    auto n = entry->read(buf);
    if (!n.ok()) {
      EXPECT_EQ(n.error(), (ZipError::EntryTooLarge{"zeros", 1000}));
      break;
    }
    // A read of zero bytes would mean a normal end of the entry, which must not happen here.
    ASSERT_GT(*n, 0u) << "ended inside the cap";
    total += *n;
  }
  EXPECT_EQ(total, 1001u);
  EXPECT_EQ(entry->produced(), 1001u);

  // A cap of exactly the entry's size reads it; one byte less does not.
  EXPECT_TRUE(reader->read_entry(0, 1 << 20).ok());
  // The entry holds 1,048,576 bytes, so this cap of 1,048,575 is one too few.
  auto over = reader->read_entry(0, (1 << 20) - 1);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().name(), "EntryTooLarge");
}

TEST_F(ZipReaderTest, MoreEntriesThanTheLimitAreRefusedBeforeListing) {
  auto reader = ZipReader::open(zip("stored"), ZipReader::Limits{.max_entries = 4});
  ASSERT_FALSE(reader.ok());
  // The error carries the number of entries found, 5, and then the limit, 4. The limit is
  // inclusive, as the next line shows.
  EXPECT_EQ(reader.error(), (ZipError::TooManyEntries{5, 4}));
  EXPECT_TRUE(ZipReader::open(zip("stored"), ZipReader::Limits{.max_entries = 5}).ok());
}

TEST_F(ZipReaderTest, ReadsFromBytesInMemory) {
  const auto bytes = kivo_formats_test::read_bytes(zip("deflate"));
  auto reader = ZipReader::open_bytes(bytes);
  ASSERT_TRUE(reader.ok());
  // The text is three lines of 11 bytes, 33 in all, well within the cap of 100.
  auto b = reader->read_entry(0, 100);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(std::string(b->begin(), b->end()), "hello, zip\nhello, zip\nhello, zip\n");
}

TEST(ZipReaderInput, ShortOrForeignInputsAreNotArchives) {
  // The last input is the signature of an end record with nothing after it; the record needs at
  // least 22 bytes, so the signature alone does not make an archive.
  const std::string inputs[] = {"", "PK", std::string(100, 'x'), std::string("PK\x05\x06", 4)};
  for (const auto& in : inputs) {
    auto reader = ZipReader::open_bytes(kivo_formats_test::bytes_of(in));
    ASSERT_FALSE(reader.ok());
    EXPECT_EQ(reader.error(), ZipError::NoEndRecord{});
  }
}

}  // namespace
