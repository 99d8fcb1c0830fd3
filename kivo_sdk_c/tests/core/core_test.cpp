/*
 * Checks the version text, the lookup of error codes, the mapping of log levels, and the start and
 * stop of the library with the log and telemetry files it leaves behind. The lookup tests compare
 * the filled record with the fault catalogues and read the message slot behind kivo_last_error,
 * which keeps its text across a successful call. The lifecycle tests share a fixture: enter_child
 * must come first, since it sets up the home directory and the channel that check reports through,
 * and exit_child ends the run with the status the parent expects.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "core/lifecycle.hpp"
#include "kivo_core/faults.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk_c.h"
#include "kivo_testing/temp_dir.hpp"

namespace {

// Goes over raw bytes and not members, so padding and the tail of each text field count too.
bool all_zero(const KivoErrorInfo& info) {
  const auto* p = reinterpret_cast<const unsigned char*>(&info);
  for (std::size_t i = 0; i < sizeof info; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// A catalogue text that does not fit its field is expected to be left out altogether, not cut. The
// comparison is strict because the NUL needs a byte: with a cap of 8, seven characters are kept
// and eight give an empty field.
std::string field_text(std::string_view text, std::size_t cap) {
  return text.size() < cap ? std::string(text) : std::string();
}

TEST(KivoVersion, IsTheStaticVersionText) {
  EXPECT_STREQ(kivo_version(), "2026.10.26");
  // This compares the pointers and not the text: repeated calls must return the same address.
  EXPECT_EQ(kivo_version(), kivo_version());
}

// The text members are read up to their NUL, so the caller has to have filled the record through a
// successful lookup first.
void expect_entry(const KivoErrorInfo& info, const kivo_core::HmsFaultInfo& e) {
  EXPECT_EQ(info.code, e.code);
  EXPECT_EQ(info.is_test, e.is_test ? 1 : 0);
  EXPECT_EQ(std::string(info.name), field_text(e.name, sizeof info.name));
  EXPECT_EQ(std::string(info.severity), field_text(e.severity, sizeof info.severity));
  EXPECT_EQ(std::string(info.clear_policy), field_text(e.clear_policy, sizeof info.clear_policy));
  EXPECT_EQ(std::string(info.desc), field_text(e.desc, sizeof info.desc));
  EXPECT_EQ(std::string(info.cause), field_text(e.cause, sizeof info.cause));
  EXPECT_EQ(std::string(info.resolution), field_text(e.resolution, sizeof info.resolution));
  // No member covers this byte, so it is read by its offset. The caller fills the record with 0xA5
  // beforehand, which makes a byte left unwritten show up here.
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(&info)[851], 0);  // the padding byte
}

TEST(KivoDescribeError, EveryCatalogueEntry) {
  struct Catalogue {
    unsigned domain;
    std::span<const kivo_core::HmsFaultInfo> entries;
  };
  const Catalogue catalogues[] = {{0x11, kivo_core::glove_fault_catalogue()},
                                  {0x01, kivo_core::joint_fault_catalogue()}};
  for (const auto& cat : catalogues) {
    // Without this an empty catalogue would pass, as the loop below would check nothing.
    ASSERT_FALSE(cat.entries.empty());
    for (const auto& e : cat.entries) {
      // The full code is built from domain, the fixed middle part and the entry's own code: domain
      // 0x11 with code 1 gives E-11-20-0001.
      const std::string code = fmt::format("E-{:02X}-20-{:04X}", cat.domain, e.code);
      SCOPED_TRACE(code);
      KivoErrorInfo info;
      std::memset(&info, 0xA5, sizeof info);
      ASSERT_EQ(kivo_describe_error(code.c_str(), &info), KIVO_OK);
      expect_entry(info, e);
    }
  }
}

TEST(KivoDescribeError, AcceptedSpellings) {
  const auto& e = kivo_core::glove_fault_catalogue()[0];
  // The spellings cover a missing prefix, a lower-case one and white space on both sides. They all
  // spell code 1, so the test relies on the first glove entry having that code.
  for (const char* code : {"11-20-0001", "E-11-20-0001", "e-11-20-0001", "  \tE-11-20-0001\n"}) {
    SCOPED_TRACE(code);
    KivoErrorInfo info;
    ASSERT_EQ(kivo_describe_error(code, &info), KIVO_OK);
    EXPECT_EQ(info.code, e.code);
    // The catalogue name is a string view, which need not end in a NUL, so it is copied into a
    // std::string before the C string comparison.
    EXPECT_STREQ(info.name, std::string(e.name).c_str());
  }
}

TEST(KivoDescribeError, FailuresLeaveAnEmptyRecord) {
  struct Case {
    const char* code;
    int32_t status;
    const char* message;
  };
  // Malformed codes are invalid arguments and echo the input, while well-formed ones are "not
  // found". Only one E- prefix is taken off, so E-E- fails. Code 0 is answered before the domain
  // matters, as 7f shows. The echoed unknown code is normalised: ab-5-0a0b becomes AB-05-0A0B.
  const Case cases[] = {
      {nullptr, KIVO_ERR_INVALID_ARG, "null string pointer"},
      {"", KIVO_ERR_INVALID_ARG, "kivo_describe_error: not a full code (expected AA-BB-CCCC): "},
      {"E-E-11-20-0001", KIVO_ERR_INVALID_ARG,
       "kivo_describe_error: not a full code (expected AA-BB-CCCC): E-E-11-20-0001"},
      {"11-20", KIVO_ERR_INVALID_ARG, "kivo_describe_error: not a full code (expected AA-BB-CCCC): 11-20"},
      {"11-20-0000", KIVO_ERR_NOT_FOUND, "kivo_describe_error: no active error (code 0)"},
      {"e-7f-3-0000", KIVO_ERR_NOT_FOUND, "kivo_describe_error: no active error (code 0)"},
      {"11-20-fffe", KIVO_ERR_NOT_FOUND, "kivo_describe_error: unknown code 11-20-FFFE"},
      {"ab-5-0a0b", KIVO_ERR_NOT_FOUND, "kivo_describe_error: unknown code AB-05-0A0B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code ? c.code : "NULL");
    KivoErrorInfo info;
    // The record starts out non-zero, so the final check proves that a failing call clears it and
    // does not just leave it alone.
    std::memset(&info, 0xA5, sizeof info);
    EXPECT_EQ(kivo_describe_error(c.code, &info), c.status);
    EXPECT_STREQ(kivo_last_error(), c.message);
    EXPECT_TRUE(all_zero(info));
  }
}

TEST(KivoDescribeError, NullOutComesFirst) {
  // Both arguments are null, and the message must name the out record, not the string.
  EXPECT_EQ(kivo_describe_error(nullptr, nullptr), KIVO_ERR_INVALID_ARG);
  EXPECT_STREQ(kivo_last_error(), "kivo_describe_error: NULL out");
}

TEST(KivoDescribeError, SuccessLeavesTheLastErrorAlone) {
  KivoErrorInfo info;
  // This failure puts a known message in the slot; the successful lookup after it must neither
  // clear nor replace that text.
  EXPECT_EQ(kivo_describe_error("11-20-0000", &info), KIVO_ERR_NOT_FOUND);
  EXPECT_EQ(kivo_describe_error("11-20-0001", &info), KIVO_OK);
  EXPECT_STREQ(kivo_last_error(), "kivo_describe_error: no active error (code 0)");
}

TEST(KivoInitLevel, NullIsInfoAndLargeValuesAreTrace) {
  // Values 0 to 5 map to themselves and anything above becomes 5, up to the largest 32-bit number.
  // A null pointer is a separate case and gives 3, so it differs from a pointer to 0.
  const std::uint32_t values[] = {0, 1, 4, 5, 6, 7, 9, 4294967295u};
  const unsigned expected[] = {0, 1, 4, 5, 5, 5, 5, 5};
  EXPECT_EQ(kivo_sdk_c::init_log_level(nullptr), 3u);
  for (std::size_t i = 0; i < std::size(values); ++i) {
    EXPECT_EQ(kivo_sdk_c::init_log_level(&values[i]), expected[i]) << values[i];
  }
}

// Start-up happens once per process, so these tests run their process-wide
// part in a child process (a fresh re-run of this program) with HOME in a
// temporary directory. The child exits 0 when its checks hold, else 1 after
// naming the first check that failed on its standard error, which the test's
// failure shows.
class Lifecycle : public ::testing::Test {
 protected:
  // The style must be set before EXPECT_EXIT runs. The other style, "fast", only forks, so the
  // child would inherit whatever this process had already started.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  // In the child, before anything starts. The report goes to the standard
  // error the child started with, whatever a check does to it afterwards.
  void enter_child() const {
    // The duplicate keeps pointing at the original standard error even after a test replaces
    // descriptor 2, so a failed check can still be reported.
    report_fd_ = ::dup(STDERR_FILENO);
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("KIVO_LOG");
  }

  // In the child: a failed check ends it with 1 and its name.
  void check(bool ok, std::string_view what) const {
    if (ok) return;
    const std::string line = "check failed: " + std::string(what) + "\n";
    // The result of write is discarded on purpose, as nothing more can be done when the report
    // itself fails. The negation is there because a cast to void alone does not silence GCC's
    // unused-result warning.
    if (report_fd_ >= 0) (void)!::write(report_fd_, line.data(), line.size());
    exit_child(false);
  }

  // Ends the child: its own fixture made the directory (the child re-runs the
  // test from the start), and its destructor never runs.
  [[noreturn]] void exit_child(bool ok) const {
    std::error_code ec;
    // The error_code overload does not throw, so a failed clean-up cannot change the exit status
    // that the parent looks at.
    std::filesystem::remove_all(home_, ec);
    // _Exit skips destructors and atexit handlers, so nothing the library registered for process
    // exit can flush a file late or hide a missing flush.
    std::_Exit(ok ? 0 : 1);
  }

  // Joins the files whose names start with sdk_, so the tests need not know the full name. The
  // iterator throws if the directory does not exist, so call this only after kivo_init.
  std::string sdk_log_text() const {
    std::string all;
    for (const auto& f : std::filesystem::directory_iterator(home_ / ".kivo" / "logs")) {
      if (f.path().filename().string().starts_with("sdk_")) {
        std::ifstream in(f.path());
        std::stringstream ss;
        ss << in.rdbuf();
        all += ss.str();
      }
    }
    return all;
  }

  // Must stay declared before home_, since members are initialised in declaration order and home_
  // takes its path from this one.
  kivo_testing::TempDir home_dir_{"kivo_sdk_c_test_"};
  const std::filesystem::path home_ = home_dir_.path();
  // Mutable because enter_child is const. While it is -1, a failed check skips the report and
  // still ends the child with 1.
  mutable int report_fd_ = -1;
};

using kivo::log::Level;

TEST_F(Lifecycle, NullLevelStartsAtInfoAndASecondCallChangesNothing) {
  // The second call asks for level 4, which is more verbose than Info, so a call that took effect
  // would be seen in max_level.
  EXPECT_EXIT(
      {
        enter_child();
        const std::uint32_t debug = 4;
        check(kivo_init(nullptr) == KIVO_OK, "kivo_init(NULL) returns 0");
        check(kivo::log::max_level() == Level::Info, "kivo_init(NULL) sets Info");
        check(kivo_init(&debug) == KIVO_OK, "a second kivo_init returns 0");
        check(kivo::log::max_level() == Level::Info, "a second kivo_init leaves the level at Info");
        exit_child(true);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(Lifecycle, LevelNineIsTrace) {
  // The value 9 goes through the public call here, which shows that kivo_init applies the capped
  // level to the logger and does not reject the number.
  EXPECT_EXIT(
      {
        enter_child();
        const std::uint32_t nine = 9;
        check(kivo_init(&nine) == KIVO_OK, "kivo_init(9) returns 0");
        check(kivo::log::max_level() == Level::Trace, "kivo_init(9) sets Trace");
        exit_child(true);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(Lifecycle, ShutdownFlushesTheLogAndTheLibraryStaysUsable) {
  // The order matters: the first shutdown runs with nothing started, and the log is read straight
  // after the second one, with no wait, so the line must already be in the file. The later lookup
  // and the second init then show that a shutdown is not final.
  EXPECT_EXIT(
      {
        enter_child();
        kivo_shutdown();  // nothing started yet: returns at once
        check(kivo_init(nullptr) == KIVO_OK, "kivo_init returns 0");
        kivo_shutdown();
        check(sdk_log_text().find("kivo_shutdown called") != std::string::npos,
              "the log file holds \"kivo_shutdown called\" once kivo_shutdown returned");
        KivoErrorInfo info;
        check(kivo_describe_error("11-20-0001", &info) == KIVO_OK, "kivo_describe_error works after the shutdown");
        check(kivo_init(nullptr) == KIVO_OK, "kivo_init works again after the shutdown");
        kivo_shutdown();
        exit_child(true);
      },
      ::testing::ExitedWithCode(0), "");
}

// Initialisation starts usage telemetry: its first event reaches the queue
// directory under HOME.
TEST_F(Lifecycle, InitQueuesTheSdkInitEvent) {
  // The variable is unset so that a setting inherited from the environment can't switch telemetry
  // off. The event is written in the background, so the child polls for up to 20 seconds and stops
  // as soon as a file contains it.
  EXPECT_EXIT(
      {
        enter_child();
        ::unsetenv("KIVO_TELEMETRY_DISABLE");
        check(kivo_init(nullptr) == KIVO_OK, "kivo_init returns 0");
        const auto queue = home_ / ".kivo" / "telemetry" / "sdk" / "queue";
        std::string found;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (found.empty() && std::chrono::steady_clock::now() < limit) {
          // The queue directory may not exist yet. With an error_code the iterator then comes out
          // empty, and the next round tries again, where the throwing form would end the child.
          std::error_code ec;
          for (const auto& f : std::filesystem::directory_iterator(queue, ec)) {
            std::ifstream in(f.path(), std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            // A file read before it is complete simply does not match and is read again in the
            // next round.
            if (ss.str().find("behavior.sdk_init") != std::string::npos) found = f.path().string();
          }
          if (found.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling the condition
        }
        check(!found.empty(), "a queue file holds behavior.sdk_init");
        exit_child(true);
      },
      ::testing::ExitedWithCode(0), "");
}

// What was queued before kivo_shutdown is on disk when it returns, without
// waiting for the telemetry writer's next tick.
TEST_F(Lifecycle, ShutdownPutsTheQueuedEventsOnDisk) {
  // There is no polling here, unlike in the test above: the queue is read once, directly after
  // kivo_shutdown, so an event still held in memory fails the check. A missing directory gives an
  // empty loop and the same named failure.
  EXPECT_EXIT(
      {
        enter_child();
        ::unsetenv("KIVO_TELEMETRY_DISABLE");
        check(kivo_init(nullptr) == KIVO_OK, "kivo_init returns 0");
        kivo_shutdown();
        bool found = false;
        std::error_code ec;
        for (const auto& f : std::filesystem::directory_iterator(home_ / ".kivo" / "telemetry" / "sdk" / "queue", ec)) {
          std::ifstream in(f.path(), std::ios::binary);
          std::stringstream ss;
          ss << in.rdbuf();
          found = found || ss.str().find("behavior.sdk_init") != std::string::npos;
        }
        check(found, "a queue file holds behavior.sdk_init once kivo_shutdown returned");
        exit_child(true);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(Lifecycle, AFullStandardErrorDoesNotHoldUpTheLogFile) {
  // The write end is made non-blocking only to fill the pipe, until write fails because there is
  // no room. Clearing the flag afterwards matters: a later write to it would then block and not
  // return an error. The read end stays open, since without a reader a write would raise SIGPIPE
  // and not wait. The checks still report, because enter_child saved the original standard error
  // before it was replaced.
  EXPECT_EXIT(
      {
        enter_child();
        // The log writer copies every line to standard error; make that a
        // pipe that is full and never read.
        int fds[2];
        check(::pipe(fds) == 0, "a pipe for the standard error");
        ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
        const std::string chunk(4096, 'x');
        while (::write(fds[1], chunk.data(), chunk.size()) > 0) {
        }
        ::fcntl(fds[1], F_SETFL, 0);
        ::dup2(fds[1], STDERR_FILENO);
        kivo_init(nullptr);
        kivo_shutdown();
        // The writer did not wait for the terminal: the file has the line.
        check(sdk_log_text().find("kivo_shutdown called") != std::string::npos,
              "the log file holds \"kivo_shutdown called\" once kivo_shutdown returned");
        check(sdk_log_text().find("standard error does not take the SDK log") != std::string::npos,
              "the log file says that standard error does not take its lines");
        exit_child(true);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
