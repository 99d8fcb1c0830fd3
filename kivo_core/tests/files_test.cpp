// The file helpers: random names, whole-file reads within a bound, and the
// atomic replacement of a file, with failing calls and a writer killed in the
// middle of its writes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kivo_core/file_ops.hpp"
#include "kivo_core/files/atomic_write.hpp"
#include "kivo_core/files/read_file.hpp"
#include "kivo_core/files/uuid.hpp"
#include "kivo_testing/faulty_file_ops.hpp"
#include "kivo_testing/killed_writer.hpp"
#include "kivo_testing/temp_dir.hpp"

namespace kivo_core {
namespace {

namespace fs = std::filesystem;
using kivo_testing::FaultyFileOps;
using kivo_testing::file_call_name;
using kivo_testing::FileCall;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Files in `dir` (not recursive) whose name ends with ".tmp".
std::vector<std::string> temp_files_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".tmp")) out.push_back(name);
  }
  return out;
}

TEST(UuidTest, VersionFourInBothForms) {
  const std::regex simple("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  const std::regex hyphenated("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(random_uuid_simple(), simple));
  EXPECT_TRUE(std::regex_match(random_uuid_hyphenated(), hyphenated));
  EXPECT_NE(random_uuid_simple(), random_uuid_simple());
}

// A forked child draws names of its own, not its parent's next ones: two
// processes forked from one would otherwise make the same temporary names.
TEST(UuidTest, AForkedChildDrawsOtherNamesThanItsParent) {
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

class AtomicWriteTest : public ::testing::Test {
 protected:
  kivo_testing::TempDir dir{"kivo_core_files_"};
  fs::path target = dir / "S1.toml";
};

// A writer's temporary is held while it is written; only the temporaries
// that nobody holds (left by killed writers) go with the next write, and a
// name taken already, a link there included, is never written through.
TEST_F(AtomicWriteTest, StaleTemporariesGoLiveOnesStay) {
  const fs::path live = temporary_name(target);
  const int fd = create_temporary_file(live);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(create_temporary_file(live), -1);  // exclusive
  EXPECT_EQ(errno, EEXIST);
  write_text(dir / ".S1.toml.left-by-a-killed-writer.tmp", "half");
  write_text(dir / ".other.toml.someone-elses.tmp", "not ours");
  fs::create_symlink(dir.path() / "victim", dir / ".S1.toml.planted.tmp");
  EXPECT_EQ(create_temporary_file(dir / ".S1.toml.planted.tmp"), -1);
  ASSERT_TRUE(replace_file(temporary_name(target), target, "a = 1\n").ok());
  EXPECT_FALSE(fs::exists(dir.path() / "victim"));
  auto left = temp_files_in(dir.path());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{live.filename().string(), ".other.toml.someone-elses.tmp"}));
  ::close(fd);
  EXPECT_EQ(remove_stale_temporaries(target), 1);
  EXPECT_EQ(temp_files_in(dir.path()), std::vector<std::string>{".other.toml.someone-elses.tmp"});
}

// Each failing call names its step, leaves the old content and removes the
// temporary.
TEST_F(AtomicWriteTest, ReplaceFileReportsTheFailingStep) {
  const std::pair<FileCall, ReplaceStep> cases[] = {
      {FileCall::Open, ReplaceStep::Create},   {FileCall::Write, ReplaceStep::Write},
      {FileCall::Fsync, ReplaceStep::Sync},    {FileCall::Close, ReplaceStep::Close},
      {FileCall::Rename, ReplaceStep::Rename},
  };
  for (const auto& [call, step] : cases) {
    SCOPED_TRACE(file_call_name(call));
    write_text(target, "old");
    FaultyFileOps faulty(call);
    auto r = [&] {
      ScopedFileOps scope(faulty);
      return replace_file(dir / "t.tmp", target, std::string(10000, 'x'));
    }();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(faulty.fired());
    EXPECT_EQ(r.error().step, step);
    EXPECT_EQ(r.error().error, std::error_code(EIO, std::generic_category()));
    EXPECT_EQ(read_text(target), "old");
    EXPECT_TRUE(temp_files_in(dir.path()).empty());
  }
  // A parent that is a file: the temporary cannot be made.
  auto under_file = replace_file(target / "t.tmp", target / "x", "text");
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.error().step, ReplaceStep::Create);
  EXPECT_EQ(under_file.error().error, std::errc::not_a_directory);
}

// The new file's mode is the options' one, less the umask; the directory is
// flushed only when asked.
TEST_F(AtomicWriteTest, ModeBitsAndDirectorySync) {
  struct CountingOps : kivo_testing::ForwardingFileOps {
    int fsyncs = 0;
    int fsync(int fd) override {
      ++fsyncs;
      return ForwardingFileOps::fsync(fd);
    }
  };
  const mode_t umask_before = ::umask(022);
  for (const auto& [options, mode, fsyncs] :
       {std::tuple{ReplaceOptions{}, 0644u, 1},
        std::tuple{ReplaceOptions{.sync_directory = true, .mode = 0600}, 0600u, 2}}) {
    CountingOps counting;
    {
      ScopedFileOps scope(counting);
      ASSERT_TRUE(replace_file(temporary_name(target), target, "text", options).ok());
    }
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode);
    EXPECT_EQ(counting.fsyncs, fsyncs);
    fs::remove(target);
  }
  ::umask(umask_before);
}

// A writer killed at any point of its writes leaves the old or a whole new
// text and, beside it, at most its own temporary, which the next write takes
// away.
TEST_F(AtomicWriteTest, AKilledWriterLeavesAWholeText) {
  const std::string texts[2] = {std::string(1 << 20, 'a'), std::string((1 << 20) + 3, 'b')};
  const auto write = [&](int i) { return replace_file(temporary_name(target), target, texts[i % 2]).ok(); };
  ASSERT_TRUE(write(0));
  std::mt19937 rng(7);
  for (int kill_no = 0; kill_no < 10; ++kill_no) {
    const int writes = std::uniform_int_distribution<int>(1, 4)(rng);
    ASSERT_GE(kivo_testing::run_and_kill_writer(write, writes), writes) << "the writer stopped by itself";
    const std::string now = read_text(target);
    EXPECT_TRUE(now == texts[0] || now == texts[1]) << "kill " << kill_no << ": " << now.size() << " bytes";
    for (const std::string& name : temp_files_in(dir.path())) EXPECT_EQ(name.rfind(".S1.toml.", 0), 0u) << name;
    EXPECT_LE(temp_files_in(dir.path()).size(), 1u);
  }
  ASSERT_TRUE(write(0));
  EXPECT_TRUE(temp_files_in(dir.path()).empty());
}

TEST(ReadFileTest, ReadWholeFileTakesARegularFileUpToItsBoundExactly) {
  kivo_testing::TempDir home("kivo_core_files_");
  const fs::path p = home.path() / "doc.toml";
  write_text(p, std::string(100, 'x'));
  EXPECT_EQ(read_whole_file(p, 100).value(), std::string(100, 'x'));
  EXPECT_EQ(read_whole_file(p, 99).error(), std::error_code(FileRefusal::TooLarge));
  // A link to a regular file is read as the file.
  fs::create_symlink(p, home.path() / "link.toml");
  EXPECT_EQ(read_whole_file(home.path() / "link.toml", 100).value().size(), 100u);
  EXPECT_EQ(read_whole_file(home.path() / "missing", 100).error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace kivo_core
