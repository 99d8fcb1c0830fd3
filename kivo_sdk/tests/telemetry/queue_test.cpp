// The platform-source check, the queue directory and the batch writer.
#include "kivo_sdk/telemetry/queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "kivo_rt/log.hpp"
#include "kivo_sdk/home/home_env.hpp"
#include "kivo_sdk/log_targets.hpp"
#include "kivo_sdk/telemetry/store.hpp"
#include "kivo_testing/sdk/telemetry_test_util.hpp"
#include "support/temp_dir.hpp"

namespace kivo_sdk::telemetry::queue {
namespace {

namespace fs = std::filesystem;
using kivo::log::Level;
using kivo_sdk::testing::TempDir;
using telemetry::testing::listed;
using telemetry::testing::sample_events;
using telemetry::testing::wait_for;

constexpr std::string_view kQueueTarget = log_target::kTelemetryQueueTarget;

TEST(PlatSource, ListedSourcesPassAndOthersFallBackToSdkWithAWarning) {
  for (std::string_view s : kValidPlatSources) {
    // A fresh capture for each value keeps the log check to a single call: a listed source must
    // log nothing at all.
    kivo::log::ScopedCapture cap;
    EXPECT_EQ(validate_plat_source(s), s);
    EXPECT_TRUE(cap.sink().lines().empty()) << s;
  }
  // The match is exact. The empty name, the capital in "Studio" and the space before "sdk" each
  // miss the list, so nothing is trimmed or folded to lower case first.
  for (std::string_view s : {"", "Studio", " sdk", "app2"}) {
    kivo::log::ScopedCapture cap;
    EXPECT_EQ(validate_plat_source(s), "sdk") << s;
    // The rejected text appears in the warning as it was given, unquoted, and the count of one
    // shows that a single call warns once.
    EXPECT_EQ(
        cap->count_containing(Level::Warn, kQueueTarget,
                              fmt::format("Telemetry: unregistered plat_source {}, queue falls back to \"sdk\"", s)),
        1u)
        << s;
  }
}

TEST(PlatSource, QueueDirectoryUnderHome) {
  TempDir home;
  {
    home::ScopedHomeEnv env(home.path().string());
    EXPECT_EQ(queue_dir("app"), home.path() / ".kivo" / "telemetry" / "app" / "queue");
    // An unregistered source goes through the same fallback, so "nope" does not become a directory
    // name and its events land in the "sdk" queue.
    EXPECT_EQ(queue_dir("nope"), home.path() / ".kivo" / "telemetry" / "sdk" / "queue");
  }
}

// An interval that ticks only when the test says so.
class ManualInterval final : public Interval {
 public:
  // The sender is held by reference, so it has to outlive the interval. Writer meets this by
  // declaring `tx` before `interval`.
  explicit ManualInterval(const EventSender& tx) : tx_(tx) {}
  // The writer thread reads the due time while the test thread may set it in fire(), hence the
  // atomic members.
  Clock::time_point due() const override { return due_.load(); }
  void consume() override {
    // The due time is parked at its maximum before the count goes up. A test that has seen the new
    // count can therefore call fire() without this store wiping out its tick.
    due_.store(Clock::time_point::max());
    ++consumed_;
  }
  // A tick falls due now, and the writer is woken to see it.
  void fire() {
    // The minimum time point lies before any current time, so the tick is overdue at once. It is
    // stored before the wake, so that the woken writer finds it.
    due_.store(Clock::time_point::min());
    tx_.wake();
  }
  int consumed() const { return consumed_.load(); }

 private:
  const EventSender& tx_;
  std::atomic<Clock::time_point> due_{Clock::time_point::min()};  // the first tick: at once
  std::atomic<int> consumed_{0};
};

// Runs writer_task on its own thread for one test. The thread uses `dir` and `*interval` in place,
// so both must live until it is joined; the destructor or the test itself sees to that.
struct Writer {
  TempDir tmp;
  fs::path dir = tmp.path() / "queue";
  EventSender tx;
  std::unique_ptr<ManualInterval> interval;
  std::thread thread;

  Writer() {
    auto [sender, receiver] = event_channel();
    tx = std::move(sender);
    interval = std::make_unique<ManualInterval>(tx);
    // The receiver moves into the lambda and from there into the task, which is why the lambda is
    // mutable. The test side keeps no receiver, so the channel ends with the writer.
    thread = std::thread([this, rx = std::move(receiver)]() mutable { writer_task(std::move(rx), dir, *interval); });
    // Waiting here uses up the initial tick before any event is sent. Otherwise that tick could
    // write a partial batch and upset the file counts in the tests.
    EXPECT_TRUE(wait_for([&] { return interval->consumed() == 1; })) << "the first tick is taken at the start";
  }
  ~Writer() {
    // Tests that end the writer themselves have already joined, and then there is nothing to stop.
    // In the other cases the thread must be joined here, since destroying a joinable std::thread
    // ends the program.
    if (thread.joinable()) {
      tx.stop().wait();
      thread.join();
    }
  }
  void send(int from, int count) {
    for (const auto& e : sample_events(from, count)) ASSERT_TRUE(tx.send(e));
  }
  std::vector<std::vector<CaptureEvent>> files() const {
    std::vector<std::vector<CaptureEvent>> out;
    // A file that cannot be read makes value() fail the test, rather than being left out of the
    // result.
    for (const auto& f : listed(dir)) out.push_back(store::read_queue_file(f).value());
    return out;
  }
};

TEST(BatchWriter, FortyNineEventsWaitForTheTickAndMakeOneFile) {
  Writer w;
  w.send(0, 49);
  // The channel has to drain first. An empty directory before that would show only that the writer
  // had not yet reached the events, not that it was holding them.
  ASSERT_TRUE(wait_for([&] { return w.tx.pending() == 0; }));
  EXPECT_TRUE(w.files().empty());
  w.interval->fire();
  ASSERT_TRUE(wait_for([&] { return w.files().size() == 1; }));
  EXPECT_EQ(w.files()[0], sample_events(0, 49));
  // The next tick finds nothing to write.
  w.interval->fire();
  // Three ticks have been taken by now: the one at the start and the two fired here.
  ASSERT_TRUE(wait_for([&] { return w.interval->consumed() == 3; }));
  // Stopping with an empty batch must not add a file either, so the count is checked once the
  // thread has ended.
  w.tx.stop().wait();
  w.thread.join();
  EXPECT_EQ(w.files().size(), 1u);
}

TEST(BatchWriter, TheFiftiethEventWritesAFileAtOnce) {
  Writer w;
  w.send(0, 50);
  ASSERT_TRUE(wait_for([&] { return w.files().size() == 1; }));
  EXPECT_EQ(w.files()[0], sample_events(0, 50));
  EXPECT_EQ(w.interval->consumed(), 1) << "no tick was needed";
}

TEST(BatchWriter, AStopRequestWritesTheBatchBeforeItsAcknowledgement) {
  Writer w;
  w.send(0, 3);
  w.tx.stop().wait();
  // Read without polling: the file must already be complete when the acknowledgement arrives.
  EXPECT_EQ(w.files(), (std::vector<std::vector<CaptureEvent>>{sample_events(0, 3)}));
  w.thread.join();
  EXPECT_FALSE(w.tx.send(sample_events(9, 1)[0])) << "events after the end are dropped";
}

TEST(BatchWriter, ClosingTheChannelWritesTheBatchAndEndsTheWriter) {
  Writer w;
  w.send(0, 3);
  // The interval still refers to `tx`, which is now empty, so fire() must not be used from here
  // on. The join below also keeps the destructor from calling stop() on the empty sender.
  w.tx = EventSender();  // the last sender goes
  w.thread.join();
  EXPECT_EQ(w.files(), (std::vector<std::vector<CaptureEvent>>{sample_events(0, 3)}));
}

TEST(BatchWriter, AFailedWriteKeepsTheBatchAndCutsItBackAbove250) {
  TempDir tmp;
  // A regular file in the middle of the path makes creating the directory fail for every user,
  // root included, which removing permissions would not do.
  kivo_sdk::testing::write_file(tmp.path() / "blocked", "a file where the directory would go");
  const fs::path dir = tmp.path() / "blocked" / "queue";
  // 250 is the largest batch kept whole after a failure; 251 is the first to be cut.
  for (int held : {250, 251}) {
    kivo::log::ScopedCapture cap(Level::Debug);
    auto batch = sample_events(0, held);
    write_events(dir, batch);
    if (held == 250) {
      EXPECT_EQ(batch, sample_events(0, 250));
    } else {
      // Of the events numbered 0 to 250, the first 201 are dropped and 201 to 250 remain, which
      // makes 50.
      EXPECT_EQ(batch, sample_events(201, 50)) << "only the newest 50 stay";
    }
    EXPECT_EQ(cap->count_containing(Level::Debug, kQueueTarget, "Telemetry: failed to write events to disk: "), 1u);
  }
  kivo::log::ScopedCapture cap(Level::Debug);
  write_event_sync(dir, sample_events(0, 1)[0]);
  EXPECT_EQ(cap->count_containing(Level::Debug, kQueueTarget, "Telemetry: failed to write sync event to disk: "), 1u);
}

TEST(BatchWriter, WorkerThreadIsNamedAndReportsReady) {
  TempDir tmp;
  auto [tx, rx] = event_channel();
  WorkerStart start;
  // The future is taken before `start` is moved into the thread, because the promise goes with it.
  auto ready = start.ready.get_future();
  start.receiver = std::move(rx);
  start.dir = tmp.path() / "queue";
  std::thread worker([&, s = std::move(start)]() mutable { run_worker(std::move(s)); });
  // Blocks until the worker has reported, so the events below go to a running writer.
  ASSERT_TRUE(ready.get());
  // The worker's name, seen from /proc while it runs.
  const auto tid_comm = [&] {
    // Linux keeps one directory per thread here, and its `comm` file holds the thread's name
    // followed by a newline, which getline removes.
    for (const auto& t : fs::directory_iterator("/proc/self/task")) {
      std::ifstream in(t.path() / "comm");
      std::string comm;
      std::getline(in, comm);
      if (comm == kThreadName) return true;
    }
    return false;
  };
  EXPECT_TRUE(wait_for(tid_comm));
  ASSERT_TRUE(tx.send(sample_events(0, 1)[0]));
  tx.stop().wait();
  worker.join();
  EXPECT_EQ(store::list_queue_files(tmp.path() / "queue").value().size(), 1u);
}

}  // namespace
}  // namespace kivo_sdk::telemetry::queue
