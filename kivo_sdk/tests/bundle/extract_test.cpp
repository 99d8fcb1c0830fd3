// Extraction of a bundle's entries into the staging directory: modes, the
// size limits counted on what is written, and the errors of the bundle file
// and of the staging directory.
#include "kivo_sdk/bundle/extract.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

#include "kivo_formats/archive/zip_writer.hpp"
#include "kivo_sdk/bundle/staging.hpp"
#include "kivo_testing/sdk/bundle_fixture.hpp"

namespace kivo_sdk::bundle {
namespace {

using namespace kivo_sdk::bundle::testing;
using kivo_sdk::testing::FaultyFileOps;
using kivo_sdk::testing::FileCall;
using kivo_sdk::testing::ScopedFileOps;
namespace zip = kivo_formats::archive;

// Extracts small zip files built on the spot into a real staging directory and checks what lands
// on disk as well as the error returned. The fixture holds the temporary directory, the current
// staging directory and the helpers that write a zip, sum the staged bytes and read a mode. Each
// test builds a bundle, extracts it into the fixture's staging directory, then compares the result
// with exact error texts, byte counts or modes. A test that extracts repeatedly and counts bytes
// must restage between runs.
struct ZipItem {
  std::string name;
  std::size_t size = 0;  // bytes of 'x'
};

class BundleExtract : public ::testing::Test {
 protected:
  BundleExtract() { restage(); }

  // A fresh staging directory in place of the last one.
  void restage() {
    // Destroys the old guard first; emplace alone would evaluate its argument, and so create the
    // new directory, while the old one was still held.
    held.reset();
    held.emplace(create_bundle_staging_dir().value());
    staging = held->path();
  }

  // Every call writes the same b.zip, so a returned path stands for the items of the latest call.
  fs::path write_zip(const std::vector<ZipItem>& items) {
    auto w = zip::ZipWriter::create(work / "b.zip").value();
    for (const ZipItem& i : items) {
      const std::vector<std::uint8_t> data(i.size, 'x');
      EXPECT_TRUE(w.add_entry(i.name, data).ok()) << i.name;
    }
    EXPECT_TRUE(w.finish().ok());
    return work / "b.zip";
  }
  std::uint64_t staged_bytes() const {
    std::uint64_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(staging))
      if (e.is_regular_file()) n += e.file_size();
    return n;
  }
  // Permission bits of the path itself, as lstat does not follow a link. If lstat fails, the
  // zeroed struct gives 0, which would pass a "no group or other bits" check, but the EXPECT has
  // already failed the test.
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  // Order matters: tmpdir points at work, and both exist before the constructor body creates the
  // first staging directory. Destruction runs in reverse, so the guard goes before the directory
  // tree around it.
  kivo_testing::TempDir work{"kivo_bundle_extract_"};
  ScopedTmpdir tmpdir{work.path()};
  std::optional<StagingGuard> held;
  fs::path staging;
};

TEST_F(BundleExtract, WritesPrivateFilesAndDirectories) {
  const fs::path bundle = write_zip({{"manifest.json", 2}, {"devices/S1/tactile/contact.npz", 5}, {"user/x", 1}});
  ASSERT_TRUE(extract_bundle_entries(bundle, staging).ok());
  EXPECT_EQ(fs::file_size(staging / "devices/S1/tactile/contact.npz"), 5u);
  // Group and others must have no access: 0600 & 0077 is 0, while 0644 & 0077 would be 0044 and
  // fail.
  EXPECT_EQ(mode_of(staging / "devices/S1/tactile/contact.npz") & 0077, 0u);
  EXPECT_EQ(mode_of(staging / "devices/S1/tactile/contact.npz") & 0600, 0600u);
  EXPECT_EQ(mode_of(staging / "devices/S1") & 0077, 0u);
  EXPECT_EQ(mode_of(staging) & 0077, 0u);
}

// The limits as parameters, so that their edges are tried on small entries.
TEST_F(BundleExtract, LimitsCountTheBytesWritten) {
  // In order: bytes per entry, bytes in total, number of entries.
  const ExtractLimits limits{1000, 3000, 100};
  struct Case {
    std::vector<ZipItem> items;
    bool ok;
    // An upper bound when extraction succeeds, the exact count when it is refused. Refusal comes
    // one byte past a limit: 1001 for a single entry, or 3 * 999 = 2997 plus 4 bytes of the fourth
    // entry, 3001 in total.
    std::uint64_t at_most_written;
  };
  const Case cases[] = {
      {{{"devices/a", 1000}}, true, 1000},
      {{{"devices/a", 1001}}, false, 1001},
      {{{"devices/a", 1000}, {"devices/b", 1000}, {"devices/c", 1000}}, true, 3000},
      // The fourth entry starts at the total: one byte of it is written.
      {{{"devices/a", 1000}, {"devices/b", 1000}, {"devices/c", 1000}, {"devices/d", 1000}}, false, 3001},
      {{{"devices/a", 999}, {"devices/b", 999}, {"devices/c", 999}, {"devices/d", 999}}, false, 3001},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    // Refused extractions leave their bytes behind, which would add to the next case's count.
    restage();
    const auto r = extract_bundle_entries(write_zip(cases[i].items), staging, limits);
    EXPECT_EQ(r.ok(), cases[i].ok);
    if (!r.ok()) {
      EXPECT_EQ(r.error().to_string(), "Invalid data: zip entry exceeds user data bundle size limits");
    }
    EXPECT_LE(staged_bytes(), cases[i].at_most_written);
    if (!cases[i].ok) {
      EXPECT_EQ(staged_bytes(), cases[i].at_most_written);
    }
  }
}

// Eleven one-byte entries stay far below both byte limits, so only the count can cause the
// refusal.
TEST_F(BundleExtract, EntryCountAboveTheLimitIsRefusedBeforeAnyIsWritten) {
  std::vector<ZipItem> items;
  for (int i = 0; i < 11; ++i) items.push_back({"devices/e" + std::to_string(i), 1});
  const auto r = extract_bundle_entries(write_zip(items), staging, ExtractLimits{1000, 3000, 10});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "Invalid data: failed to read bundle zip: zip archive has 11 entries, above the limit of 10");
  EXPECT_EQ(staged_bytes(), 0u);
}

TEST_F(BundleExtract, BundleFileErrors) {
  const auto missing = extract_bundle_entries(work / "none.zip", staging);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(status_from_sdk_error(missing.error()), SdkStatus::ErrNotFound);
  EXPECT_EQ(missing.error().to_string(), "Path not found: bundle not found: " + (work / "none.zip").string());
  fs::create_directories(work / "dir.zip");
  const auto dir = extract_bundle_entries(work / "dir.zip", staging);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().to_string(),
            "Internal error: failed to open " + (work / "dir.zip").string() + ": not a regular file");
}

TEST_F(BundleExtract, StagingWriteFailureIsInternal) {
  // Built before the faulty operations are installed, so the failing write belongs to the
  // extraction.
  const fs::path bundle = write_zip({{"manifest.json", 10}});
  FaultyFileOps faulty(FileCall::Write);
  const ScopedFileOps ops(faulty);
  const auto r = extract_bundle_entries(bundle, staging);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(status_from_sdk_error(r.error()), SdkStatus::ErrInternal);
  EXPECT_TRUE(r.error().to_string().starts_with("Internal error: failed to extract zip entry: "))
      << r.error().to_string();
}

// A link in the staging directory (which extraction never makes) is not
// followed: the entry fails and nothing lands where the link points.
TEST_F(BundleExtract, NeverWritesThroughALink) {
  const fs::path outside = work / "outside";
  fs::create_directories(outside);
  // Two positions of a link: "devices" is a parent directory on the entry's path, "manifest.json"
  // is the entry's own name. The second link dangles, so following it would create "m" in the
  // outside directory.
  fs::create_directory_symlink(outside, staging / "devices");
  fs::create_symlink(outside / "m", staging / "manifest.json");
  for (const char* name : {"devices/S1/x", "manifest.json"}) {
    SCOPED_TRACE(name);
    const auto r = extract_bundle_entries(write_zip({{name, 3}}), staging);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().to_string().starts_with("Internal error: failed to create ")) << r.error().to_string();
  }
  EXPECT_TRUE(fs::is_empty(outside));
}

}  // namespace
}  // namespace kivo_sdk::bundle
