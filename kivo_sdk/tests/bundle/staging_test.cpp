// The staging directory: where it is made, its mode, and its removal, which
// never follows a link out of it.
#include "kivo_sdk/bundle/staging.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <regex>

#include "holding_child.hpp"
#include "kivo_testing/sdk/bundle_fixture.hpp"

namespace kivo_sdk::bundle {
namespace {

using namespace kivo_sdk::bundle::testing;

// Tests the life of the staging directory: create_bundle_staging_dir makes one below the temporary
// root and hands back a StagingGuard, and ending the guard removes the tree. Making a new
// directory also clears away those whose process has died. ScopedTmpdir points the temporary root
// at a directory owned by the test, so nothing outside it is swept or counted.
TEST(BundleStaging, FreshPrivateDirectoryInTmpdir) {
  kivo_testing::TempDir tmp("kivo_bundle_staging_");
  const ScopedTmpdir tmpdir(tmp / "a/b");  // missing ancestors are made
  // The optional lets the test end a guard at a chosen moment. Both are held at once, so the two
  // names have to differ within one process.
  std::optional<StagingGuard> held_one(create_bundle_staging_dir().value());
  std::optional<StagingGuard> held_two(create_bundle_staging_dir().value());
  const fs::path one = held_one->path();
  const fs::path two = held_two->path();
  EXPECT_NE(one, two);
  EXPECT_EQ(one.parent_path(), tmp / "a/b");
  EXPECT_TRUE(std::regex_match(one.filename().string(),
                               std::regex("kivo-user-data-" + std::to_string(::getpid()) + "-[0-9a-f]{32}")));
  struct stat st {};
  // lstat reports on the entry itself, so a link to a directory would fail the next check.
  ASSERT_EQ(::lstat(one.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask keeps the group and other bits: mode 0700 gives 0, while 0755 would give 055.
  EXPECT_EQ(st.st_mode & 0077, 0u);
  held_one.reset();
  EXPECT_FALSE(fs::exists(one));
  held_two.reset();
  EXPECT_TRUE(fs::is_empty(tmp / "a/b"));
}

TEST(BundleStaging, TempRootIsTmpdirElseTmp) {
  {
    // The inner block ends this override before the next one begins.
    const ScopedTmpdir tmpdir("/var/x");
    EXPECT_EQ(bundle_temp_root(), fs::path("/var/x"));
  }
  const ScopedTmpdir empty("");
  EXPECT_EQ(bundle_temp_root(), fs::path("/tmp"));
}

TEST(BundleStaging, UnwritableTmpdirFails) {
  kivo_testing::TempDir tmp("kivo_bundle_staging_");
  std::ofstream(tmp / "file") << "x";
  // A plain file cannot have children, so creation fails even for root, whom permission bits would
  // not stop.
  const ScopedTmpdir tmpdir(tmp / "file");
  const auto r = create_bundle_staging_dir();
  ASSERT_FALSE(r.ok());
  // Just the start is compared, because the rest of the name is random.
  EXPECT_TRUE(r.error().to_string().starts_with("Internal error: failed to create staging dir " +
                                                (tmp / "file").string() + "/kivo-user-data-"))
      << r.error().to_string();
}

TEST(BundleStaging, RemovalDoesNotFollowLinks) {
  kivo_testing::TempDir tmp("kivo_bundle_staging_");
  const ScopedTmpdir tmpdir(tmp.path());
  const fs::path outside = tmp / "outside";
  fs::create_directories(outside / "dir");
  std::ofstream(outside / "file") << "keep";
  std::ofstream(outside / "dir" / "inner") << "keep";
  std::optional<StagingGuard> held(create_bundle_staging_dir().value());
  const fs::path staging = held->path();
  fs::create_directories(staging / "devices/S1");
  std::ofstream(staging / "devices/S1/bag") << "x";
  fs::create_directory_symlink(outside / "dir", staging / "devices/link_dir");
  fs::create_symlink(outside / "file", staging / "devices/S1/link_file");
  held.reset();
  // symlink_status does not follow links, so a link left at this path would be noticed too.
  EXPECT_FALSE(fs::exists(fs::symlink_status(staging)));
  EXPECT_TRUE(fs::exists(outside / "file"));
  EXPECT_TRUE(fs::exists(outside / "dir" / "inner"));
}

// The staging directory of an import killed in its middle goes with the next
// one made; one that a live process holds stays, and so do other names and
// a link of a staging directory's name.
TEST(BundleStaging, DirectoriesOfKilledImportsGoWithTheNextOne) {
  kivo_testing::TempDir tmp("kivo_bundle_staging_");
  const ScopedTmpdir tmpdir(tmp.path());
  const kivo_sdk::testing::HoldingChild live([] {
    static std::optional<StagingGuard> held;  // the child's, until it exits
    auto staging = create_bundle_staging_dir();
    if (!staging) return false;
    held.emplace(std::move(*staging));
    return true;
  });
  ASSERT_TRUE(live.ready());
  ASSERT_EQ(names_in(tmp.path()).size(), 1u);
  std::vector<std::string> kept = names_in(tmp.path());

  const pid_t killed = ::fork();
  ASSERT_GE(killed, 0);
  if (killed == 0) {
    auto staging = create_bundle_staging_dir();
    // _exit keeps the child from running the exit handlers and test code it inherited from the
    // parent.
    if (!staging) ::_exit(3);
    // SIGKILL follows this write, so no destructor runs and a directory with content is left
    // behind.
    write_text(staging->path() / "devices/S1/bag", "half a bag");
    ::kill(::getpid(), SIGKILL);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(killed, &status, 0), killed);
  // Death by signal shows that the child got past creation; exit codes 3 and 4 would mean it did
  // not end as planned.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the import exited with " << WEXITSTATUS(status);
  ASSERT_EQ(names_in(tmp.path()).size(), 2u) << "the live child's beside the killed one's";

  write_text(tmp / "other-dir/file", "x");
  fs::create_directory_symlink(tmp / "other-dir", tmp / "kivo-user-data-1-link");
  for (const char* name : {"kivo-user-data-1-link", "other-dir"}) kept.push_back(name);

  // This call does the sweep. The guard must stay alive until the names are compared, as its own
  // directory is among those expected.
  const StagingGuard mine = create_bundle_staging_dir().value();
  kept.push_back(mine.path().filename().string());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names_in(tmp.path()), kept);
  EXPECT_TRUE(fs::exists(tmp / "other-dir/file"));
}

}  // namespace
}  // namespace kivo_sdk::bundle
