// Queue files: unique names within a millisecond, listing, reading, the size
// limit, and a writer killed at random moments leaving no partial file.
#include "kivo_sdk/telemetry/store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>

#include "kivo_testing/sdk/telemetry_test_util.hpp"
#include "support/temp_dir.hpp"

namespace kivo_sdk::telemetry::store {
namespace {

namespace fs = std::filesystem;
using kivo_sdk::testing::TempDir;
using telemetry::testing::files_in;
using telemetry::testing::listed;
using telemetry::testing::sample_events;

// Makes a file of the given size without writing its contents, so the size-limit test can reach 64
// MiB cheaply. The inner braces close the stream before the file is resized.
void sparse_file(const fs::path& p, std::uint64_t size) {
  { std::ofstream(p, std::ios::binary); }
  fs::resize_file(p, size);
}

TEST(QueueStore, CreatesTheDirectoryAndNamesFilesOfOneMillisecondMThenM_1) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "a" / "b" / "queue";
  // The time is passed in, so both files fall in the same millisecond on every run and the name
  // clash is certain.
  auto first = create_queue_file_at(dir, sample_events(0, 2), 1'767'225'600'123);
  auto second = create_queue_file_at(dir, sample_events(2, 1), 1'767'225'600'123);
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(first->filename(), "1767225600123");
  EXPECT_EQ(second->filename(), "1767225600123_1");
  auto back = read_queue_file(*first);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, sample_events(0, 2));
  // Nothing but the two files, here or beside the directory.
  EXPECT_EQ(files_in(dir).size(), 2u);
  // Scratch files are placed beside the queue directory, so its parent is checked too: it may
  // contain the directory and nothing more.
  EXPECT_EQ(files_in(dir.parent_path()).size(), 1u);
}

TEST(QueueStore, AFileOfOneEventWithTextsOf10_36_200_25BytesHas311) {
  TempDir tmp;
  const CaptureEvent e{std::string(10, 'e'), std::string(36, 'd'), std::string(200, 'p'), std::string(25, 't')};
  auto created = create_queue_file(tmp.path() / "queue", {e});
  ASSERT_TRUE(created.ok());
  const std::string bytes = kivo_sdk::testing::read_file(*created);
  // The texts take 10 + 36 + 200 + 25 = 271 bytes. The event count at the front takes 8, which
  // leaves 32, or 8 for each of the four texts: 311 in all.
  EXPECT_EQ(bytes.size(), 311u);
  // The count of 1 is stored with its lowest byte first. The explicit length of 8 is needed
  // because the string would otherwise end at the first zero byte.
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x01\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(read_queue_file(*created).value(), std::vector<CaptureEvent>{e});
}

TEST(QueueStore, AllHundredNamesTakenFailsAndWritesNothing) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "queue";
  fs::create_directories(dir);
  const std::string m = "1767225600999";
  kivo_sdk::testing::write_file(dir / m, "x");
  // Together with the plain name this makes 100 files: the millisecond itself and the suffixes _1
  // to _99.
  for (int i = 1; i <= 99; ++i) kivo_sdk::testing::write_file(dir / (m + "_" + std::to_string(i)), "x");
  auto created = create_queue_file_at(dir, sample_events(0, 1), 1'767'225'600'999);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().text(), "failed to create unique queue file");
  EXPECT_EQ(files_in(dir).size(), 100u);
  // Still one byte each, so no existing file was overwritten in the search for a free name.
  for (const auto& f : files_in(dir)) EXPECT_EQ(fs::file_size(f), 1u) << f;
  EXPECT_EQ(files_in(tmp.path()).size(), 1u) << "no scratch file left beside the directory";
}

TEST(QueueStore, ListingKeepsRegularFilesInNameOrder) {
  TempDir tmp;
  // A directory that does not exist yet counts as an empty queue, not as an error.
  EXPECT_TRUE(list_queue_files(tmp.path() / "missing").value().empty());
  const fs::path dir = tmp.path() / "queue";
  for (const char* name : {"20", "10_2", "10", "10_10"}) {
    ASSERT_TRUE(create_queue_file_at(dir, sample_events(0, 1), 0).ok());
    // The file just created is named "0", which sorts before the names already given, so front()
    // is that file and not one renamed earlier.
    fs::rename(list_queue_files(dir).value().front(), dir / name);
  }
  fs::create_directories(dir / "sub");
  fs::create_symlink(dir / "20", dir / "link");
  // Binding a Unix socket leaves an entry in the directory that is neither a regular file nor a
  // directory, and the listing must skip it.
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = (dir / "sock").string();
  // The address has a small fixed buffer for the path, so a temporary directory with a very long
  // name fails here and not in the copy below.
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);

  std::vector<std::string> names;
  for (const auto& p : listed(dir)) names.push_back(p.filename().string());
  // Names are compared as text, so "10_10" comes before "10_2". The link is listed because its
  // target is a regular file; the subdirectory and the socket are not.
  EXPECT_EQ(names, (std::vector<std::string>{"10", "10_10", "10_2", "20", "link"}));
}

TEST(QueueStore, SizeLimitDeletesOnlyTheOldestFilesNeeded) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "queue";
  fs::create_directories(dir);
  // Four files of this size add up to exactly the limit, which is still allowed.
  const std::uint64_t quarter = kQueueSizeLimit / 4;
  for (const char* name : {"1000", "1001", "1002", "1003"}) sparse_file(dir / name, quarter);

  ASSERT_TRUE(enforce_size_limit(dir).ok());
  EXPECT_EQ(files_in(dir).size(), 4u) << "exactly 64 MiB is kept";

  // One byte over the limit. Deleting "1000" brings the total down to three quarters plus one
  // byte, so the next oldest file must stay.
  sparse_file(dir / "1004", 1);
  ASSERT_TRUE(enforce_size_limit(dir).ok());
  std::vector<std::string> names;
  for (const auto& p : listed(dir)) names.push_back(p.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"1001", "1002", "1003", "1004"}));
}

// The writer: queue files of a few hundred bytes to a few megabytes, as fast
// as it can, until it is killed.
[[noreturn]] void run_writer(const fs::path& dir) {
  // Seeded by process id so that the forked writers do not all produce the same batch sizes.
  std::mt19937 gen(static_cast<unsigned>(::getpid()));
  std::uniform_int_distribution<int> count(1, 4000);
  // Results are ignored and the loop has no end: the child must not return into the test framework
  // it was forked from.
  for (int n = 0;; ++n) (void)create_queue_file(dir, sample_events(n, count(gen)));
}

TEST(QueueStore, WriterKilledAtRandomMomentsLeavesOnlyWholeFiles) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "plat" / "queue";
  // The fixed seed repeats the same delays on every run, although the point each writer has
  // reached still depends on scheduling.
  std::mt19937 gen(77);
  std::uniform_int_distribution<int> delay_us(0, 30000);
  for (int kill_no = 0; kill_no < 40; ++kill_no) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) run_writer(dir);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(gen)));  // a random moment to kill at
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Confirms that the child died from the signal. A writer that had ended by itself would not
    // have been interrupted at all.
    ASSERT_TRUE(WIFSIGNALED(status));
    for (const auto& f : listed(dir)) {
      auto events = read_queue_file(f);
      // Checked after each kill, so the message can name the one that left a damaged file.
      ASSERT_TRUE(events.ok()) << f << ": " << events.error().text() << " (kill " << kill_no << ")";
      EXPECT_FALSE(events->empty());
    }
  }
  // The scratch files of killed writers are cleared by the next writer.
  ASSERT_TRUE(create_queue_file(dir, sample_events(0, 1)).ok());
  EXPECT_EQ(files_in(dir.parent_path()).size(), 1u);
}

}  // namespace
}  // namespace kivo_sdk::telemetry::store
