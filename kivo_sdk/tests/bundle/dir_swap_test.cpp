// Swapping a new directory in for an existing one: in one step where the
// file system can, else aside, in and back; each failing call in turn.
#include "kivo_sdk/bundle/dir_swap.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "kivo_core/file_ops.hpp"
#include "kivo_testing/sdk/storage_test_util.hpp"
#include "kivo_testing/temp_dir.hpp"

namespace kivo_sdk::bundle {
namespace {
namespace dir_swap_cases {

namespace fs = std::filesystem;
using kivo_sdk::testing::read_text;
using kivo_sdk::testing::write_text;

// The exchange answers `exchange_errno` (0: the real call); the first
// `fail_onto_target` renames onto the target fail, and the rename aside fails
// when `fail_aside`.
class SwapOps final : public kivo_core::FileOps {
 public:
  int exchange_errno = 0;
  int fail_onto_target = 0;
  bool fail_aside = false;
  // Set these to the same paths that go to swap_in_directory: rename() recognises its target by
  // comparing them.
  fs::path target, aside;

  int open(const char* p, int f, mode_t m) override { return real().open(p, f, m); }
  ssize_t write(int fd, const void* d, std::size_t n) override { return real().write(fd, d, n); }
  int fsync(int fd) override { return real().fsync(fd); }
  int close(int fd) override { return real().close(fd); }
  int unlink(const char* p) override { return real().unlink(p); }
  // The counter moves only for renames onto the target, as the && stops before the increment
  // otherwise. Moving the new directory in and restoring the old one both count, so 1 fails just
  // the move in and 2 fails the restore as well.
  int rename(const char* from, const char* to) override {
    if (fs::path(to) == target && onto_target_++ < fail_onto_target) return refuse(EIO);
    if (fs::path(to) == aside && fail_aside) return refuse(EIO);
    return real().rename(from, to);
  }
  int exchange(const char* a, const char* b) override {
    return exchange_errno != 0 ? refuse(exchange_errno) : real().exchange(a, b);
  }

 private:
  static kivo_core::FileOps& real() { return kivo_core::posix_file_ops(); }
  // Fails the way a system call does, with errno set and -1 returned, so the swap code can report
  // the chosen error.
  static int refuse(int e) {
    errno = e;
    return -1;
  }
  int onto_target_ = 0;
};

// The first fields after the name set up the file system and its faults; failure and
// restore_failed say what the swap must report.
struct Case {
  const char* name;
  bool target_exists;
  int exchange_errno;
  int fail_onto_target;
  bool fail_aside;
  std::optional<SwapStep> failure;  // none: swapped in
  bool restore_failed;
};

TEST(BundleDirSwap, EachPathAndEachFailure) {
  // EINVAL and ENOSYS from the exchange mean it is not available and lead to the two renames. EIO
  // is a real failure and ends the swap at once, with no rename tried.
  const std::vector<Case> cases{
      {"new target", false, 0, 0, false, std::nullopt, false},
      {"swapped in one step", true, 0, 0, false, std::nullopt, false},
      {"no swap: aside and in", true, EINVAL, 0, false, std::nullopt, false},
      {"no swap call: aside and in", true, ENOSYS, 0, false, std::nullopt, false},
      {"new target, rename fails", false, 0, 1, false, SwapStep::MoveIn, false},
      {"swap fails", true, EIO, 0, false, SwapStep::MoveIn, false},
      {"no swap, aside fails", true, EINVAL, 0, true, SwapStep::MoveAside, false},
      {"no swap, in fails", true, EINVAL, 1, false, SwapStep::MoveIn, false},
      {"no swap, in and restore fail", true, EINVAL, 2, false, SwapStep::MoveIn, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kivo_testing::TempDir dir("kivo_dir_swap_");
    // All three are siblings in one temporary directory, so the real renames stay within one file
    // system.
    const fs::path fresh = dir.path() / ".d.partial", target = dir.path() / "d", aside = dir.path() / ".d.old";
    write_text(fresh / "f", "new");
    if (c.target_exists) write_text(target / "f", "old");
    SwapOps ops;
    ops.exchange_errno = c.exchange_errno;
    ops.fail_onto_target = c.fail_onto_target;
    ops.fail_aside = c.fail_aside;
    ops.target = target;
    ops.aside = aside;
    // Declared outside the block so that the faulty operations are out of scope before the results
    // are checked.
    kivo::Result<kivo::Unit, SwapFailure> r = kivo::Unit{};
    {
      const kivo_core::ScopedFileOps scoped(ops);
      r = swap_in_directory(fresh, target, aside);
    }
    if (!c.failure) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(read_text(target / "f"), "new");
      // After an exchange the old directory sits under the fresh name, so this also shows that the
      // old data was removed.
      EXPECT_FALSE(fs::exists(fresh));
      EXPECT_FALSE(fs::exists(aside));
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().step, *c.failure);
    // Where the exchange answered EINVAL, the error reported is that of the rename that failed
    // later, not the EINVAL.
    EXPECT_EQ(r.error().error.value(), EIO);
    EXPECT_EQ(r.error().restore_error.has_value(), c.restore_failed);
    EXPECT_EQ(read_text(fresh / "f"), "new");  // left for the caller
    // With the restore failed too, the aside directory holds the only copy of the old data, so it
    // must stay.
    if (c.restore_failed) {
      EXPECT_FALSE(fs::exists(target));
      EXPECT_EQ(read_text(aside / "f"), "old");
    } else {
      // Any other failure leaves the target as it was before the call: the old content, or
      // nothing.
      if (c.target_exists) EXPECT_EQ(read_text(target / "f"), "old");
      else EXPECT_FALSE(fs::exists(target));
      EXPECT_FALSE(fs::exists(aside));
    }
  }
}

}  // namespace dir_swap_cases
}  // namespace
}  // namespace kivo_sdk::bundle
