#include "kivo_sdk/files/atomic_write.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

#include "kivo_sdk/files/uuid.hpp"
#include "kivo_testing/sdk/storage_test_util.hpp"

namespace kivo_sdk {
namespace {

using namespace kivo_sdk::testing;

TEST(Uuid, VersionFourInBothForms) {
  const std::regex simple("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  const std::regex hyphenated("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(random_uuid_simple(), simple));
  EXPECT_TRUE(std::regex_match(random_uuid_hyphenated(), hyphenated));
  EXPECT_NE(random_uuid_simple(), random_uuid_simple());
}

// A forked child draws names of its own, not its parent's next ones: two
// processes forked from one would otherwise make the same temporary names.
TEST(Uuid, AForkedChildDrawsOtherNamesThanItsParent) {
  (void)random_uuid_simple();  // this thread's generator seeded
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string name = random_uuid_simple();
    ::_exit(::write(fds[1], name.data(), name.size()) == static_cast<ssize_t>(name.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string child(32, '\0');
  ASSERT_EQ(::read(fds[0], child.data(), child.size()), 32);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_NE(child, random_uuid_simple());
}

class AtomicWrite : public ::testing::Test {
 protected:
  TempHome home;
  fs::path dir = home.path() / "data";
  fs::path target = dir / "S1.toml";
  void SetUp() override { fs::create_directories(dir); }
};

TEST_F(AtomicWrite, CreatesAndReplacesLeavingNoTemporaryFile) {
  ASSERT_TRUE(write_file_atomically("param file", target, "a = 1\n").ok());
  EXPECT_EQ(read_text(target), "a = 1\n");
  ASSERT_TRUE(write_file_atomically("param file", target, "b = 2\n").ok());
  EXPECT_EQ(read_text(target), "b = 2\n");
  EXPECT_TRUE(temp_files_in(dir).empty());
}

// A writer's temporary is held while it is written; only the temporaries
// that nobody holds (left by killed writers) go with the next write, and a
// name taken already, a link there included, is never written through.
TEST_F(AtomicWrite, StaleTemporariesGoLiveOnesStay) {
  const fs::path live = temporary_name(target);
  const int fd = create_temporary_file(live);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(create_temporary_file(live), -1);  // exclusive
  EXPECT_EQ(errno, EEXIST);
  write_text(dir / ".S1.toml.left-by-a-killed-writer.tmp", "half");
  write_text(dir / ".other.toml.someone-elses.tmp", "not ours");
  fs::create_symlink(home.path() / "victim", dir / ".S1.toml.planted.tmp");
  EXPECT_EQ(create_temporary_file(dir / ".S1.toml.planted.tmp"), -1);
  ASSERT_TRUE(write_file_atomically("param file", target, "a = 1\n").ok());
  EXPECT_FALSE(fs::exists(home.path() / "victim"));
  auto left = temp_files_in(dir);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{live.filename().string(), ".other.toml.someone-elses.tmp"}));
  ::close(fd);
  EXPECT_EQ(remove_stale_temporaries(target), 1);
  EXPECT_EQ(temp_files_in(dir), std::vector<std::string>{".other.toml.someone-elses.tmp"});
}

TEST_F(AtomicWrite, PathWithoutParentOrFileName) {
  auto root = write_file_atomically("param file", "/", "x");
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(root.error().to_string(), "Internal error: param file path has no parent: /");
  auto dots = write_file_atomically("param file", dir / "..", "x");
  ASSERT_FALSE(dots.ok());
  EXPECT_EQ(dots.error().to_string(), "Internal error: param file path has no file name: " + (dir / "..").string());
  const fs::path latin1 = dir / "S\xe9.toml";  // not UTF-8
  auto bad = write_file_atomically("param file", latin1, "x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "Internal error: param file path has no file name: " + latin1.string());
  EXPECT_TRUE(write_file_atomically("param file", dir / "caf\xc3\xa9.toml", "x").ok());
}

TEST_F(AtomicWrite, ParentThatIsAFileFailsAtCreation) {
  write_text(dir / "blocker", "x");
  auto r = write_file_atomically("param file", dir / "blocker" / "S1.toml", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().to_string().starts_with("Internal error: failed to create temporary param file " +
                                                (dir / "blocker" / ".S1.toml.").string()))
      << r.error().to_string();
}

// Each failing call leaves the old content, no temporary file and the message
// of its step.
TEST_F(AtomicWrite, InjectedFailureLeavesOldContent) {
  struct Case {
    FileCall call;
    std::string message_head;  // up to the temporary path
    bool names_target_first;
  };
  const std::vector<Case> cases = {
      {FileCall::Open, "failed to create temporary param file ", false},
      {FileCall::Write, "failed to write temporary param file ", false},
      {FileCall::Fsync, "failed to sync temporary param file ", false},
      {FileCall::Close, "failed to sync temporary param file ", false},
      {FileCall::Rename, "failed to replace param file " + target.string() + " with ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(file_call_name(c.call));
    write_text(target, "old = 1\n");
    FaultyFileOps faulty(c.call);
    auto r = [&] {
      ScopedFileOps scope(faulty);
      return write_file_atomically("param file", target, std::string(10000, 'x'));
    }();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(faulty.fired());
    const std::regex expected(
        "Internal error: " + std::regex_replace(c.message_head, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
        std::regex_replace((dir / ".S1.toml.").string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
        "[0-9a-f-]{36}\\.tmp: " + io_error_text());
    EXPECT_TRUE(std::regex_match(r.error().to_string(), expected)) << r.error().to_string();
    EXPECT_EQ(read_text(target), "old = 1\n");
    EXPECT_TRUE(temp_files_in(dir).empty());
  }
}

TEST_F(AtomicWrite, ReplaceFileReportsTheFailingStep) {
  FaultyFileOps faulty(FileCall::Fsync);
  ScopedFileOps scope(faulty);
  auto r = replace_file(dir / "t.tmp", target, "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().step, ReplaceStep::Sync);
  EXPECT_EQ(r.error().error.value(), EIO);
  EXPECT_FALSE(fs::exists(dir / "t.tmp"));
  EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace kivo_sdk
