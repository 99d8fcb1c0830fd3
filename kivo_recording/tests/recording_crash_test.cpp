// What a recording leaves on disk when its process dies: killed with
// SIGKILL at random moments, every file reads with a streaming MCAP reader
// and holds every message up to about a second before the kill; a process
// that exits without stopping its recording leaves it finished.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "encoder_rig.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_testing/child_process.hpp"
#include "kivo_testing/instrumented.hpp"
#include "kivo_testing/mcap_reader.hpp"
#include "kivo_testing/rerun.hpp"
#include "kivo_testing/temp_dir.hpp"
#include "kivo_testing/wait.hpp"
#include "recorder_rig.hpp"

namespace kivo_recording::testing {
namespace crash_test {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr int kChannels = 14;
constexpr auto kMessagePeriod = milliseconds(10);
// Twenty children record at once. Under ThreadSanitizer on two cores each
// gets a tenth of a core at a fraction of its speed, and its writer threads
// close and write a due chunk up to a few tenths of a second late.
constexpr auto kWriterLateness = kivo_testing::kThreadSanitizer ? milliseconds(500) : milliseconds(0);
constexpr const char* kPathEnv = "KIVO_RECORDING_CRASH_PATH";

std::uint64_t wall_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// A message every kMessagePeriod, on a steady schedule.
class PacedReceiver final : public schema_dispatch::TypedReceiver {
 public:
  class Step final : public schema_dispatch::ReceiveStep {
   public:
    Step(PacedReceiver& r) : r_(r), sleep_(r.next_) {}
    std::optional<schema_dispatch::ReceiveOutcome> poll(kivo::rt::Context& cx) override {
      if (!sleep_.poll(cx)) return std::nullopt;
      r_.next_ += kMessagePeriod;
      const std::string json = R"({"n":)" + std::to_string(r_.sent_++) + "}";
      return schema_dispatch::ReceiveOutcome(schema_dispatch::ReceivedMessage{{json.begin(), json.end()}, {}});
    }

   private:
    PacedReceiver& r_;
    kivo::rt::Sleep sleep_;
  };
  schema_dispatch::ReceiveFuture recv() override {
    return schema_dispatch::ReceiveFuture(std::make_unique<Step>(*this));
  }
  void drain() override {}

 private:
  kivo::rt::Instant next_ = kivo::rt::Clock::now();
  std::uint64_t sent_ = 0;
};

// In the child: records kChannels paced channels into the file the parent
// names, says "started" once the recording runs, and returns the handle.
struct ChildRecording {
  GlobalTfHub hub;
  kivo::rt::Runtime rt = recording_runtime();
  std::optional<RecordingHandle> handle;

  ChildRecording() {
    std::vector<ChannelConfig> channels;
    for (int i = 0; i < kChannels; ++i) channels.push_back(global_channel("ch" + std::to_string(i)));
    RecorderSeams seams = hub.seams();
    seams.wrap_receiver = [](std::size_t, ReceiverStart) -> ReceiverStart {
      return schema_dispatch::TypedReceiverPtr(std::make_unique<PacedReceiver>());
    };
    auto started = start_on(rt, std::getenv(kPathEnv), config_of(std::move(channels)), {}, seams);
    if (!started.ok()) {
      ADD_FAILURE() << started.error().to_string();
      std::_Exit(2);
    }
    handle.emplace(std::move(started).value());
  }
};

bool in_child(const std::string& name) {
  const char* inside = std::getenv(kivo_testing::kChildTestEnv);
  return inside != nullptr && name == inside;
}

std::string current_test() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

std::unique_ptr<kivo_testing::ChildProcess> spawn_child(const std::string& test, const fs::path& path) {
  std::vector<std::string> env{std::string(kivo_testing::kChildTestEnv) + "=" + test,
                               std::string(kPathEnv) + "=" + path.string()};
  for (const char* gtest : {"GTEST_SHARD_INDEX", "GTEST_TOTAL_SHARDS", "GTEST_SHARD_STATUS_FILE", "GTEST_OUTPUT",
                            "GTEST_FILTER", "GTEST_REPEAT"}) {
    env.emplace_back(gtest);
  }
  return std::make_unique<kivo_testing::ChildProcess>(
      "/proc/self/exe", std::vector<std::string>{"--gtest_filter=" + test, "--gtest_color=no", "--gtest_repeat=1"},
      env);
}

TEST(RecordingCrash, AKilledRecordingReadsUpToAboutASecondBeforeTheKill) {
  if (in_child(current_test())) {
    ChildRecording recording;
    std::printf("started\n");
    std::fflush(stdout);
    for (;;) ::pause();  // until killed
  }
  constexpr int kKills = 20;
  kivo_testing::TempDir dir("kivo_recording_crash_");
  std::mt19937 random(std::random_device{}());
  // All children at once, each killed at its own moment 0.1 s to 2.5 s
  // after its recording started.
  struct Run {
    fs::path path;
    std::unique_ptr<kivo_testing::ChildProcess> child;
    milliseconds after;
    std::uint64_t started_ns = 0;
    std::uint64_t killed_ns = 0;
  };
  std::vector<Run> runs;
  for (int i = 0; i < kKills; ++i) {
    Run r;
    r.path = dir.path() / ("rec" + std::to_string(i) + ".mcap");
    std::ofstream(r.path) << "an earlier recording";
    r.child = spawn_child(current_test(), r.path);
    r.after = milliseconds(std::uniform_int_distribution<int>(100, 2500)(random));
    runs.push_back(std::move(r));
  }
  for (Run& r : runs) {
    ASSERT_TRUE(r.child->take([](const std::string& l) { return l == "started"; }, std::chrono::seconds(30)));
    r.started_ns = wall_ns();
  }
  std::vector<Run*> order;
  for (Run& r : runs) order.push_back(&r);
  std::ranges::sort(order, [](const Run* a, const Run* b) { return a->after < b->after; });
  const auto t0 = std::chrono::steady_clock::now();
  for (Run* r : order) {
    std::this_thread::sleep_until(t0 + r->after);  // the kill moment, not a wait for anything
    r->killed_ns = wall_ns();
    ::kill(r->child->pid(), SIGKILL);
  }
  std::vector<fs::path> files;
  for (Run& r : runs) {
    EXPECT_EQ(r.child->wait_exit(), 128 + SIGKILL);
    // What stood at the path stays until a recording is finished; the
    // killed one is beside it under its temporary name.
    std::ifstream earlier(r.path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(earlier), {}), "an earlier recording");
    const auto staged = staged_files(r.path);
    ASSERT_EQ(staged.size(), 1u);
    files.push_back(staged[0]);
  }
  const auto reports = kivo_testing::read_mcaps(files, kivo_testing::McapPasses::Stream);
  for (std::size_t k = 0; k < runs.size(); ++k) {
    const Run& r = runs[k];
    const auto& report = reports[k];
    SCOPED_TRACE(r.path.filename().string() + " killed after " + std::to_string(r.after.count()) + " ms");
    ASSERT_EQ(report.exit_status, 0) << report.json.dump();
    const auto& stream = report.json["stream"];
    EXPECT_EQ(stream["channels"].size(), static_cast<std::size_t>(kChannels));
    EXPECT_EQ(stream["metadata"].size(), 1u);
    // The messages on disk are the first ones written, without a gap.
    const auto& messages = stream["messages"];
    for (std::size_t i = 0; i < messages.size(); ++i) ASSERT_EQ(messages[i]["sequence"].get<std::size_t>(), i);
    // Every message received up to a second before the kill is there.
    const std::uint64_t due =
        r.killed_ns - 1'000'000'000ULL - static_cast<std::uint64_t>(std::chrono::nanoseconds(kWriterLateness).count());
    if (due <= r.started_ns) continue;
    ASSERT_FALSE(messages.empty());
    const std::uint64_t last = std::stoull(messages.back()["log_time"].get<std::string>());
    EXPECT_GE(last + kMessagePeriod.count() * 1'000'000ULL, due)
        << "the last message on disk is " << (due - last) / 1'000'000
        << " ms older than a second before the kill (plus the sanitizer's lateness)";
  }
  // The next recording started in the directory names every one of them.
  kivo::log::ScopedCapture capture(kivo::log::Level::Warn);
  {
    auto next = McapEncoder::create(dir.path() / "next.mcap", RecordingCompression::Lz4, kDefaultChunkSize);
    ASSERT_TRUE(next.ok());
  }
  for (const fs::path& f : files) {
    EXPECT_TRUE(capture->contains(kivo::log::Level::Warn, "kivo_recording::encoder",
                                  "unfinished recording left by a process that ended: " + f.string()));
  }
}

TEST(RecordingCrash, AProcessThatExitsWithoutStopFinishesItsRecording) {
  if (in_child(current_test())) {
    ChildRecording recording;
    auto status = recording.handle->status();
    // Some messages written, then the process leaves without a stop.
    if (!kivo_testing::wait_until([&] { return status.borrow().messages_written >= 5 * kChannels; })) std::_Exit(3);
    std::exit(0);
  }
  kivo_testing::TempDir dir("kivo_recording_exit_");
  const fs::path path = dir.path() / "rec.mcap";
  auto child = spawn_child(current_test(), path);
  ASSERT_EQ(child->wait_exit(), 0);
  const auto stream = read_valid(path);  // every pass: summary, indexes
  EXPECT_EQ(stream["channels"].size(), static_cast<std::size_t>(kChannels));
  ASSERT_FALSE(stream["statistics"].is_null());
  EXPECT_GE(std::stoull(stream["statistics"]["message_count"].get<std::string>()), 5u * kChannels);
  EXPECT_EQ(std::stoull(stream["statistics"]["message_count"].get<std::string>()), stream["messages"].size());
}

}  // namespace crash_test
}  // namespace kivo_recording::testing
