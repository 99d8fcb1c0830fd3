/*
 * Runs logging sessions against a temporary folder and a fake terminal that can be stalled on
 * demand. A record passes the filter, is given a route from its target, and goes through a bounded
 * queue to a writer that serves the file and the terminal. Writing is therefore behind logging,
 * and a test has to call flush_pending() before it reads the file. Some tests work on the sink and
 * queue directly, without a session, to see single messages and refusals.
 */
#include "kivo_sdk/log/sdk_logger.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "kivo_testing/rerun.hpp"
#include "kivo_testing/wait.hpp"
#include "log/fake_output.hpp"
#include "support/temp_dir.hpp"

namespace kivo_sdk::log {
namespace {

using namespace std::chrono_literals;
using kivo_sdk::log::testing::FakeOutput;
using kivo_sdk::testing::read_file;
using kivo_sdk::testing::TempDir;

// Counts newlines, so a last line without its end is not included.
std::size_t count_lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// An empty `dir` makes Fixture use its own folder, and without `directives` the numeric level
// picks the filter.
SdkLogConfig config(std::filesystem::path dir, unsigned level = 3, std::optional<std::string> directives = {}) {
  SdkLogConfig c;
  c.log_dir = std::move(dir);
  c.level = level;
  c.filter_directives = std::move(directives);
  return c;
}

kivo::log::Record record(Level level, std::string_view target, std::string_view message) {
  return {level, target, message, std::chrono::system_clock::now()};
}

// One session with its folder and terminal. The members are destroyed in reverse order, so the
// folder outlives the session that writes into it.
struct Fixture {
  TempDir dir;
  std::shared_ptr<FakeOutput> terminal = std::make_shared<FakeOutput>();
  std::unique_ptr<SdkLogSession> session;

  explicit Fixture(SdkLogConfig config = {}) {
    if (config.log_dir.empty()) config.log_dir = dir.path() / "logs";
    config.terminal = terminal;
    session = SdkLogSession::start(std::move(config));
  }
  ~Fixture() {
    // Must come before the reset: a writer still stuck in a stalled terminal would hold up the end
    // of the session.
    terminal->release();
    session.reset();
  }
  void log(Level level, std::string_view target, std::string_view message) {
    session->logger()->write(record(level, target, message));
  }
  // Shows only what the writer has got to, so flush first.
  std::string file() const { return read_file(session->file_path()); }
};

TEST(SdkLogger, WritesRecordsByTheirRoute) {
  Fixture f;
  ASSERT_TRUE(f.session->file_mode());
  f.log(Level::Info, "kivo_sdk::manager", "both");
  f.log(Level::Info, "kivo_sdk::error_codes::file_only", "file");
  f.log(Level::Warn, "kivo_sdk::error_codes::terminal_only", "terminal");
  f.log(Level::Debug, "kivo_sdk::manager", "filtered out");
  ASSERT_TRUE(f.session->flush_pending(30s));

  const std::string file = f.file();
  const std::string term = f.terminal->flushed();
  EXPECT_NE(file.find("INFO  kivo_sdk] both\n"), std::string::npos);
  EXPECT_NE(file.find("INFO  kivo_sdk] file\n"), std::string::npos);
  EXPECT_EQ(file.find("terminal"), std::string::npos);
  EXPECT_NE(term.find("INFO  kivo_sdk] both\n"), std::string::npos);
  EXPECT_NE(term.find("WARN  kivo_sdk] terminal\n"), std::string::npos);
  EXPECT_EQ(term.find("] file"), std::string::npos);
  // Both searches must return npos. The sum wraps around, but it does so in the same way on both
  // sides.
  EXPECT_EQ(file.find("filtered out") + term.find("filtered out"), 2 * std::string::npos);
  EXPECT_EQ(f.session->file_path().filename().string().substr(0, 4), "sdk_");
}

TEST(SdkLogger, TheRoutingMarkIsSetOnlyWhileARecordIsWritten) {
  // A sink on its own queue shows the mark each line was written under.
  auto [tx, rx] = bounded_queue<LogMessage>(8);
  auto state = std::make_shared<SdkLoggerState>();
  SdkLogger logger(LogFilter::parse("trace"), SdkLogSink(std::move(tx), state));
  logger.write(record(Level::Info, "a::file_only", "1"));
  logger.write(record(Level::Info, "a::terminal_only", "2"));
  logger.write(record(Level::Info, "a", "3"));
  EXPECT_EQ(routing_mark(), 0);
  std::vector<int> routes;
  LogMessage m;
  while (rx.try_recv(m) == RecvStatus::Item) routes.push_back(std::get<SdkLogEntry>(m).route);
  // The marks are 1 for file only, 2 for terminal only and 0 for both.
  EXPECT_EQ(routes, (std::vector<int>{1, 2, 0}));
}

TEST(SdkLogSink, QueuesOneLinePerWriteAndCountsRefusals) {
  // Room for two messages, so the third non-empty write below is the one refused.
  auto [tx, rx] = bounded_queue<LogMessage>(2);
  auto state = std::make_shared<SdkLoggerState>();
  SdkLogSink sink(std::move(tx), state);
  set_routing_mark(2);
  // Must not use up a place in the queue, or "xyz" would already be refused.
  EXPECT_EQ(sink.write(""), 0u);
  const std::string_view slices[] = {"", "ab", "cd"};
  // Takes the first non-empty slice alone and returns its length, 2; "cd" is not queued.
  EXPECT_EQ(sink.write_vectored(slices), 2u);
  EXPECT_EQ(sink.write("xyz"), 3u);
  EXPECT_EQ(sink.write("full"), 4u);  // refused, still reported as taken
  set_routing_mark(0);
  EXPECT_EQ(state->dropped_messages.load(), 1u);
  LogMessage m;
  ASSERT_EQ(rx.try_recv(m), RecvStatus::Item);
  EXPECT_EQ(std::get<SdkLogEntry>(m).text, "ab");
  EXPECT_EQ(std::get<SdkLogEntry>(m).route, 2);
  ASSERT_EQ(rx.try_recv(m), RecvStatus::Item);
  EXPECT_EQ(std::get<SdkLogEntry>(m).text, "xyz");
  { LogReceiver gone = std::move(rx); }
  // A closed queue is counted like a full one, which brings the count from 1 to 2, and the writer
  // of the line still sees all 6 bytes accepted.
  EXPECT_EQ(sink.write("closed"), 6u);
  EXPECT_EQ(state->dropped_messages.load(), 2u);
}

TEST(FlushQueue, AReaderThatGoesWithoutAnsweringIsNoAcknowledgement) {
  auto [tx, rx] = bounded_queue<LogMessage>(4);
  std::thread reader([&, rx = std::move(rx)]() mutable {
    // Waits for the request to be queued, so that it is discarded with the receiver. Dropping the
    // receiver earlier would test a closed queue instead, which is the second call's case.
    ASSERT_TRUE(kivo_testing::wait_until([&] { return tx.queued() == 1; }, 30s));
    LogReceiver gone = std::move(rx);  // drops the queued request unanswered
  });
  EXPECT_FALSE(flush_queue(tx, 30s, 1ms));
  reader.join();
  EXPECT_FALSE(flush_queue(tx, 30s, 1ms));  // closed: at once
}

TEST(SdkLogger, AStalledWriterDropsAndReportsTheOverflow) {
  Fixture f;
  f.terminal->stall();
  f.log(Level::Info, "t", "first");
  // Once the writer is stuck on "first", that record has left the queue, so its whole capacity is
  // free for the loop. Without this wait the number of drops would vary.
  ASSERT_TRUE(kivo_testing::wait_until([&] { return f.terminal->stalled_writes() == 1; }, 30s));
  for (int i = 0; i < 3000; ++i) f.log(Level::Info, "t", fmt::format("line {}", i));
  EXPECT_EQ(f.session->state()->dropped_messages.load(), 3000u - kLogQueueCapacity);
  f.terminal->release();
  ASSERT_TRUE(f.session->flush_pending(30s));

  const std::string file = f.file();
  // The line that stalled, the 2048 queued ones (0 to 2047) and the report. Of the 3000 logged,
  // 3000 - 2048 = 952 were dropped.
  EXPECT_EQ(count_lines(file), 1 + kLogQueueCapacity + 1);
  EXPECT_NE(file.find("] line 2047\n"), std::string::npos);
  EXPECT_EQ(file.find("] line 2048\n"), std::string::npos);
  const std::string overload = "WARN  kivo_sdk] logging sink overloaded: 952 message(s) dropped\n";
  EXPECT_NE(file.find(overload), std::string::npos);
  EXPECT_NE(f.terminal->flushed().find(overload), std::string::npos);
  // The report takes the pending count back to zero, so the same drops are not reported twice.
  EXPECT_EQ(f.session->state()->dropped_messages.load(), 0u);
  // The running total is not reset by the report.
  EXPECT_EQ(f.session->state()->dropped_total.load(), 952u);
}

TEST(SdkLogger, FlushPendingGivesUpOnAStalledWriter) {
  Fixture f;
  f.terminal->stall();
  f.log(Level::Info, "t", "first");
  ASSERT_TRUE(kivo_testing::wait_until([&] { return f.terminal->stalled_writes() == 1; }, 30s));
  // With no place left, even the flush request cannot be queued, and the wait has to cover that as
  // well.
  for (std::size_t i = 0; i < kLogQueueCapacity; ++i) f.log(Level::Info, "t", "x");  // queue full

  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(f.session->flush_pending(1s));
  const auto took = std::chrono::steady_clock::now() - t0;
  // The lower bound shows that it kept trying for about the full second; the upper one is wide to
  // allow for a slow machine.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 10s);
}

TEST(SdkLogger, FlushReturnsOnceEarlierLinesAreInTheFile) {
  for (int round = 0; round < 3; ++round) {
    Fixture f;
    // 500 lines are fewer than the queue holds, so none can be dropped however slow the writer is.
    // The exact count below also shows that a session adds no lines of its own.
    for (int i = 0; i < 500; ++i) f.log(Level::Info, "t", fmt::format("n{}", i));
    ASSERT_TRUE(f.session->flush_pending(30s));
    const std::string file = f.file();
    EXPECT_EQ(count_lines(file), 500u);
    EXPECT_NE(file.find("] n499\n"), std::string::npos);
  }
}

TEST(SdkLogger, AppendsToTheDaysFile) {
  if (!kivo_testing::in_child_with_env({"TZ=UTC0"})) return;
  TempDir dir;
  const auto day = std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + std::chrono::hours(12);
  for (const char* text : {"one", "two"}) {
    SdkLogConfig c = config(dir.path());
    // The file name comes from this time, not from the clock, so both sessions get the same file.
    c.start_time = day;
    // Ends with each pass, so the second session opens a file that already exists and must append
    // to it.
    Fixture f(c);
    f.log(Level::Info, "t", text);
    ASSERT_TRUE(f.session->flush_pending(30s));
  }
  const std::string file = read_file(dir.path() / "sdk_2026-03-01.log");
  EXPECT_EQ(count_lines(file), 2u);
  EXPECT_LT(file.find("] one"), file.find("] two"));
}

TEST(SdkLogger, UnopenableFolderFallsBackToTheTerminal) {
  TempDir dir;
  kivo_sdk::testing::write_file(dir / "plain", "not a folder");
  // A folder below a regular file cannot be created, which gives the same error whatever the
  // user's permissions.
  Fixture f(config(dir / "plain" / "logs"));
  EXPECT_FALSE(f.session->file_mode());
  const std::string expected =
      fmt::format("Failed to open SDK log file {}: Not a directory\n", f.session->file_path().string());
  // The notice is there before any record is logged, and it names the path that was tried.
  EXPECT_EQ(f.terminal->flushed(), expected);

  f.log(Level::Info, "a", "both");
  f.log(Level::Info, "a::terminal_only", "terminal");
  f.log(Level::Info, "a::file_only", "file");
  // Read without a flush: in this mode the lines are on the terminal when the log call returns.
  // Records meant for the file only are lost.
  const std::string term = f.terminal->flushed();
  EXPECT_NE(term.find("INFO  kivo_sdk] both\n"), std::string::npos);
  EXPECT_NE(term.find("INFO  kivo_sdk] terminal\n"), std::string::npos);
  EXPECT_EQ(term.find("] file"), std::string::npos);
  // False because there is no file for the lines to have reached.
  EXPECT_FALSE(f.session->flush_pending(1s));
}

TEST(SdkLogger, ARecordIsKeptOrDroppedByItsLevelAndTargetOnly) {
  // The messaging layer's warning about a failed session opening away from
  // its default port: written like any other warning of its target.
  const std::string opening =
      "Received a close message (reason GENERIC) in response to an OpenSyn on: { dst: tcp/192.168.1.20:50000, x }";
  for (const auto& directives : {std::optional<std::string>(), std::optional<std::string>("debug")}) {
    SCOPED_TRACE(directives.value_or("(default)"));
    Fixture f(config({}, 5, directives));
    f.log(Level::Warn, "zenoh_transport::unicast::establishment::open", opening);
    f.log(Level::Warn, "kivo_zenoh::transport", opening);
    ASSERT_TRUE(f.session->flush_pending(30s));
    EXPECT_EQ(count_lines(f.file()), 2u) << f.file();
  }
}

TEST(SdkLogger, ServesTheLoggingFacade) {
  Fixture f(config({}, 3));
  {
    // Gives the facade the filter's bound as well as the logger. Info on zenoh_link is within that
    // bound and still refused below, so enabled() also has to ask about the target.
    kivo::log::ScopedSink facade(f.session->logger(), f.session->logger()->filter().max_level());
    KIVO_INFO("kivo_sdk::manager", "through the facade {}", 42);
    KIVO_DEBUG("kivo_sdk::manager", "not admitted");
    EXPECT_TRUE(kivo::log::enabled(Level::Info, "kivo_sdk::log::param_log"));
    EXPECT_FALSE(kivo::log::enabled(Level::Info, "zenoh_link"));
    EXPECT_FALSE(kivo::log::enabled(Level::Debug, "kivo_sdk::manager"));
  }
  ASSERT_TRUE(f.session->flush_pending(30s));
  EXPECT_NE(f.file().find("INFO  kivo_sdk] through the facade 42\n"), std::string::npos);
  EXPECT_EQ(f.file().find("not admitted"), std::string::npos);
}

}  // namespace
}  // namespace kivo_sdk::log
