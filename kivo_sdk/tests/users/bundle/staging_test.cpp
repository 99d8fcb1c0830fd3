// The staging directory: where it is made, its mode, and its removal, which
// never follows a link out of it.
#include "kivo_sdk/users/bundle/staging.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "bundle_fixture.hpp"

namespace kivo_sdk::bundle {
namespace {

using namespace kivo_sdk::bundle::testing;

// Two calls in one process must give different directories, so the process id in the name is not
// enough and the 32 hex digits have to differ.
TEST(BundleStaging, FreshPrivateDirectoryInTmpdir) {
  kivo_testing::TempDir tmp("kivo_bundle_staging_");
  const ScopedTmpdir tmpdir(tmp / "a/b");  // missing ancestors are made
  const fs::path one = create_bundle_staging_dir().value();
  const fs::path two = create_bundle_staging_dir().value();
  EXPECT_NE(one, two);
  EXPECT_EQ(one.parent_path(), tmp / "a/b");
  EXPECT_TRUE(std::regex_match(one.filename().string(),
                               std::regex("kivo-user-data-" + std::to_string(::getpid()) + "-[0-9a-f]{32}")));
  struct stat st {};
  // lstat and not stat, so a link at this name would show as a link and fail the check.
  ASSERT_EQ(::lstat(one.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // No permission bit for group or others may be set: 0700 gives 0, while 0755 would give 055.
  EXPECT_EQ(st.st_mode & 0077, 0u);
  remove_bundle_staging_dir(one);
  remove_bundle_staging_dir(two);
  // Removal takes the staging directories but leaves the temporary root, even though creating them
  // made it.
  EXPECT_TRUE(fs::is_empty(tmp / "a/b"));
}

TEST(BundleStaging, TempRootIsTmpdirElseTmp) {
  {
    const ScopedTmpdir tmpdir("/var/x");
    EXPECT_EQ(bundle_temp_root(), fs::path("/var/x"));
  }
  // A variable set to the empty string must not be used as a path; the default applies.
  const ScopedTmpdir empty("");
  EXPECT_EQ(bundle_temp_root(), fs::path("/tmp"));
}

// Nothing can be created below a regular file. Only the start of the message is compared, since a
// random name and the system's reason follow.
TEST(BundleStaging, UnwritableTmpdirFails) {
  kivo_testing::TempDir tmp("kivo_bundle_staging_");
  std::ofstream(tmp / "file") << "x";
  const ScopedTmpdir tmpdir(tmp / "file");
  const auto r = create_bundle_staging_dir();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().to_string().starts_with("Internal error: failed to create staging dir " +
                                                (tmp / "file").string() + "/kivo-user-data-"))
      << r.error().to_string();
}

// One link leads to a directory and one to a file, at different depths, so both kinds must be
// unlinked without touching their targets.
TEST(BundleStaging, RemovalDoesNotFollowLinks) {
  kivo_testing::TempDir tmp("kivo_bundle_staging_");
  const ScopedTmpdir tmpdir(tmp.path());
  const fs::path outside = tmp / "outside";
  fs::create_directories(outside / "dir");
  std::ofstream(outside / "file") << "keep";
  std::ofstream(outside / "dir" / "inner") << "keep";
  const fs::path staging = create_bundle_staging_dir().value();
  fs::create_directories(staging / "devices/S1");
  std::ofstream(staging / "devices/S1/bag") << "x";
  fs::create_directory_symlink(outside / "dir", staging / "devices/link_dir");
  fs::create_symlink(outside / "file", staging / "devices/S1/link_file");
  remove_bundle_staging_dir(staging);
  // symlink_status does not follow links, so even a dangling link left at this path would be
  // noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(staging)));
  EXPECT_TRUE(fs::exists(outside / "file"));
  EXPECT_TRUE(fs::exists(outside / "dir" / "inner"));
}

}  // namespace
}  // namespace kivo_sdk::bundle
