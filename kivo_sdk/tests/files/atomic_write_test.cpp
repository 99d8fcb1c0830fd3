/*
 * Exercises the atomic replacement of a file: the plain success, paths that can't be used, and a
 * failure injected at each of five file calls. The expected messages show that the new content
 * first goes to a hidden temporary file beside the target, which a rename then puts in place. The
 * fixture gives a test its own home directory, and the checks look at the content, the error text
 * and leftover temporary files.
 */
#include "kivo_sdk/files/document_files.hpp"

#include <gtest/gtest.h>
#include <regex>

#include "kivo_testing/sdk/storage_test_util.hpp"

namespace kivo_sdk::files {
namespace {

using namespace kivo_sdk::testing;

class AtomicWrite : public ::testing::Test {
 protected:
  // The three members depend on each other and are initialised in declaration order: home, then
  // dir, then target.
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

TEST_F(AtomicWrite, PathWithoutParentOrFileName) {
  auto root = write_file_atomically("param file", "/", "x");
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(root.error().to_string(), "Internal error: param file path has no parent: /");
  auto dots = write_file_atomically("param file", dir / "..", "x");
  ASSERT_FALSE(dots.ok());
  EXPECT_EQ(dots.error().to_string(), "Internal error: param file path has no file name: " + (dir / "..").string());
  // Byte E9 announces a multi-byte UTF-8 sequence, but a dot follows, so the name is invalid and
  // is reported like a missing one.
  const fs::path latin1 = dir / "S\xe9.toml";  // not UTF-8
  auto bad = write_file_atomically("param file", latin1, "x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "Internal error: param file path has no file name: " + latin1.string());
  // C3 A9 is a valid two-byte sequence, so the refusal above concerns the encoding and not bytes
  // beyond ASCII.
  EXPECT_TRUE(write_file_atomically("param file", dir / "caf\xc3\xa9.toml", "x").ok());
}

TEST_F(AtomicWrite, ParentThatIsAFileFailsAtCreation) {
  write_text(dir / "blocker", "x");
  auto r = write_file_atomically("param file", dir / "blocker" / "S1.toml", "x");
  ASSERT_FALSE(r.ok());
  // Only the start is compared, as a part that differs from call to call follows the last dot.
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
    // Resets the target, so that a case doesn't depend on the one before it.
    write_text(target, "old = 1\n");
    FaultyFileOps faulty(c.call);
    // The lambda limits the faulty operations to the call under test; the reads and the directory
    // listing below run after the scope has ended.
    auto r = [&] {
      ScopedFileOps scope(faulty);
      return write_file_atomically("param file", target, std::string(10000, 'x'));
    }();
    ASSERT_FALSE(r.ok());
    // Rules out a failure that came from somewhere other than the injected fault.
    EXPECT_TRUE(faulty.fired());
    // The fixed parts are escaped before they join the pattern: the replacement puts a backslash
    // before the matched character, so ".S1.toml." becomes "\.S1\.toml\.". Unescaped, a dot would
    // match any character. The 36 hex digits or dashes stand for the part of the temporary name
    // that varies.
    const std::regex expected(
        "Internal error: " + std::regex_replace(c.message_head, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
        std::regex_replace((dir / ".S1.toml.").string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
        "[0-9a-f-]{36}\\.tmp: " + io_error_text());
    EXPECT_TRUE(std::regex_match(r.error().to_string(), expected)) << r.error().to_string();
    EXPECT_EQ(read_text(target), "old = 1\n");
    EXPECT_TRUE(temp_files_in(dir).empty());
  }
}

}  // namespace
}  // namespace kivo_sdk::files
