// Files placed by hand where the SDK keeps its own: a FIFO, a link to a
// device, a huge file, a directory, a symbolic link. Each is refused at once
// with a clear error, never waited on, read without end or followed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "kivo_core/files/read_file.hpp"
#include "kivo_sdk/calibration_recording/manifest.hpp"
#include "kivo_sdk/files/document_files.hpp"
#include "kivo_sdk/firmware/elf_manager.hpp"
#include "kivo_sdk/home/layout.hpp"
#include "kivo_sdk/log/log_output.hpp"
#include "kivo_sdk/log_decoder/format_table.hpp"
#include "kivo_sdk/params/param_file.hpp"
#include "kivo_sdk/users/registry.hpp"
#include "kivo_testing/sdk/storage_test_util.hpp"
#include "support/special_files.hpp"

namespace kivo_sdk::files {
namespace {

using namespace kivo_sdk::testing;
using namespace std::chrono_literals;

enum class Placement { Fifo, LinkToDevZero, Oversized, Directory };

// The reason is the end of the expected message, after the path and a colon.
struct PlacementCase {
  const char* name;
  Placement placement;
  const char* reason;
};

// The link is judged by what it leads to: a device is no regular file. A link as such is not the
// reason given here, unlike for the log files further down.
const PlacementCase kPlacements[] = {
    {"FIFO", Placement::Fifo, "not a regular file"},
    {"link to /dev/zero", Placement::LinkToDevZero, "not a regular file"},
    {"file over the bound", Placement::Oversized, "larger than the size bound of this file"},
    {"directory", Placement::Directory, "not a regular file"},
};

void place(Placement p, const fs::path& at) {
  fs::create_directories(at.parent_path());
  switch (p) {
    case Placement::Fifo: ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); break;
    case Placement::LinkToDevZero: fs::create_symlink("/dev/zero", at); break;
    case Placement::Oversized: {
      // Sparse: the size without the disk.
      const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ASSERT_GE(fd, 0);
      // One byte over the limit is the smallest size that must be refused, so this also pins the
      // bound itself.
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kTomlDocumentLimit) + 1), 0);
      ::close(fd);
      break;
    }
    case Placement::Directory: fs::create_directories(at); break;
  }
}

// The path is a function because it has to be worked out after the temporary home of the case
// exists. The full expected text is head, path, ": " and the reason of the placement.
struct Reader {
  const char* name;
  std::function<fs::path()> path;
  std::string head;                                  // of the error text, before the path
  std::function<std::optional<std::string>()> read;  // the error text, if any
};

// Two readers meet four placements, which gives eight cases, all with the same rule for the
// message.
TEST(HostileFiles, TomlDocumentsReadOnlyRegularFilesWithinTheirBound) {
  const Reader readers[] = {
      {"registry", [] { return users::UserRegistry::file_path(); }, "Internal error: failed to read SDK user registry ",
       []() -> std::optional<std::string> {
         auto r = users::UserRegistry::read();
         if (r.ok()) return std::nullopt;
         return r.error().to_string();
       }},
      {"parameter file", [] { return home::user_params_file("u_1", "S1").value(); },
       "Internal error: failed to read param file ",
       []() -> std::optional<std::string> {
         auto r = params::read_param_file("u_1", "S1");
         if (r.ok()) return std::nullopt;
         return r.error().to_string();
       }},
  };
  for (const Reader& reader : readers) {
    for (const PlacementCase& c : kPlacements) {
      SCOPED_TRACE(std::string(reader.name) + " / " + c.name);
      // A new home for each pair, so that the object planted for the last one isn't in the way. It
      // must come before the path is asked for.
      TempHome home;
      const fs::path at = reader.path();
      place(c.placement, at);
      const auto start = std::chrono::steady_clock::now();
      const auto error = reader.read();
      EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
      // No error text means that the document was read, which is wrong for all four placements.
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(*error, reader.head + at.string() + ": " + c.reason);
    }
  }
}

// The files the SDK reads from its caches and from the run directories: a
// special file there is refused (or counts as absent) at once.
TEST(HostileFiles, CacheAndRunFilesAreNeverWaitedOn) {
  // Readers differ in what counts as right, so each judges its own outcome and returns an empty
  // string for the expected one, or else a text that says what happened.
  struct CacheReader {
    const char* name;
    std::function<fs::path(const fs::path& home)> path;
    // The outcome, checked: empty when it is the expected one.
    std::function<std::string(const fs::path& home, const fs::path& at)> read;
  };
  const CacheReader readers[] = {
      {"firmware ELF cache",
       [](const fs::path& home) { return firmware::ElfManager(home / "elf", "").elf_path("GB01", "1.2.3").value(); },
       [](const fs::path& home, const fs::path&) -> std::string {
         // Not cached: without a firmware service there is nothing to fetch.
         auto r = firmware::ElfManager(home / "elf", "").ensure_elf("GB01", "1.2.3");
         if (r.ok()) return "handed out " + r.value().string();
         return r.error() == firmware::ElfError(firmware::ElfError::Network{"no firmware service configured"})
                    ? ""
                    : r.error().to_string();
       }},
      {"device-log format table", [](const fs::path& home) { return home / "elf" / "GB01" / "gboard-GB01-v1.elf"; },
       [](const fs::path&, const fs::path& at) -> std::string {
         // Here the path is given by the caller, so the special file is refused by name instead of
         // counting as absent.
         auto r = log_decoder::load_log_format_table(at);
         if (r.ok()) return "read";
         const std::string want = "failed to read ELF file " + at.string() + ": not a regular file";
         return r.error().to_string() == want ? "" : r.error().to_string();
       }},
      {"calibration run manifest", [](const fs::path& home) { return home / "runs" / "run-1" / "manifest.json"; },
       [](const fs::path& home, const fs::path&) -> std::string {
         // A manifest that is a special file must not lead to its run being marked, so the list of
         // marked runs has to be empty.
         const auto marked = calibration_recording::mark_abandoned_runs(home / "runs");
         return marked.empty() ? "" : "marked " + marked.front().string();
       }},
  };
  for (const CacheReader& reader : readers) {
    for (const SpecialFileCase& c : kSpecialFiles) {
      SCOPED_TRACE(std::string(reader.name) + " / " + c.name);
      TempHome home;
      const fs::path at = reader.path(home.path());
      // A fatal assertion inside a helper returns from that helper alone; this macro ends the test
      // as well, before a reader is tried on a path where nothing was placed.
      ASSERT_NO_FATAL_FAILURE(place_special_file(c.kind, at));
      // The generous ten seconds separate a blocked call from one that returns. The 100 ms below
      // are the real demand on speed.
      const auto done = call_within([&, at] { return reader.read(home.path(), at); }, 10s);
      ASSERT_TRUE(done.has_value()) << "blocked on the special file";
      EXPECT_EQ(done->value, "");
      EXPECT_LT(done->took, 100ms);
    }
  }
}

// The log files: the SDK log, a device log, the error-code history.
TEST(HostileFiles, LogFilesAreOpenedOnlyAsRegularFilesNeverThroughALink) {
  TempHome home;
  // Target of the first link. Its content is compared at the end, after all attempts to open.
  const fs::path victim = home.path() / "victim";
  write_text(victim, "precious");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    // Null where only the refusal counts and the text is left open, as for the directory.
    const char* reason;
  } cases[] = {
      {"symbolic link to a file", [&](const fs::path& at) { fs::create_symlink(victim, at); }, "is a symbolic link"},
      {"dangling symbolic link", [&](const fs::path& at) { fs::create_symlink(home.path() / "nowhere", at); },
       "is a symbolic link"},
      {"FIFO without a reader", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       "not a regular file"},
      {"directory", [](const fs::path& at) { fs::create_directories(at); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path at = home.path() / "logs" / (std::string(c.name) + ".log");
    fs::create_directories(at.parent_path());
    c.plant(at);
    const auto start = std::chrono::steady_clock::now();
    auto fd = log::open_for_append(at);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    ASSERT_FALSE(fd.ok());
    if (c.reason) {
      EXPECT_EQ(fd.error().message(), c.reason);
    }
  }
  // Neither link was followed: the target kept its content, and the dangling link didn't cause its
  // missing target to be created.
  EXPECT_EQ(read_text(victim), "precious");
  EXPECT_FALSE(fs::exists(home.path() / "nowhere"));
  // A FIFO with a reader is no better.
  const fs::path fifo = home.path() / "logs" / "read.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A non-blocking open for reading succeeds without a writer. With this reader present, a
  // non-blocking open for writing would succeed too, so the refusal must come from the check of
  // the file type and not from the system call.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto fd = log::open_for_append(fifo);
  ::close(reader);
  ASSERT_FALSE(fd.ok());
  EXPECT_EQ(fd.error(), std::error_code(kivo_core::FileRefusal::NotRegularFile));
  // A regular file is appended to.
  const fs::path plain = home.path() / "logs" / "plain.log";
  write_text(plain, "a\n");
  auto ok = log::open_for_append(plain);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  // The result is an error code, so false means that all bytes were written.
  EXPECT_FALSE(log::write_all(*ok, "b\n"));
  ::close(*ok);
  // The old line comes first, which shows that opening neither truncated the file nor wrote from
  // its start.
  EXPECT_EQ(read_text(plain), "a\nb\n");
}

}  // namespace
}  // namespace kivo_sdk::files
