// The writer's chunk threads: chunks written in order with their content
// whatever the timing (also when a later chunk is compressed first), a
// writer closed while chunks are in flight, a sink failing under them, and
// the threads' names and end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "chunk_pipeline.hpp"
#include "kivo_mcap/writer.hpp"
#include "kivo_testing/mcap_reader.hpp"
#include "kivo_testing/result.hpp"
#include "kivo_testing/wait.hpp"

namespace kivo_mcap::chunk_pipeline_test {
namespace {

namespace fs = std::filesystem;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Everything written, in memory; while held, each write waits until
// released, counted in `waiting`.
struct HeldOutput {
  std::mutex m;
  std::condition_variable changed;
  bool held = false;
  int waiting = 0;
  std::vector<std::uint8_t> bytes;

  void hold(bool on) {
    {
      std::lock_guard lock(m);
      held = on;
    }
    changed.notify_all();
  }
  void wait_for_waiting_write() {
    std::unique_lock lock(m);
    changed.wait(lock, [&] { return waiting > 0; });
  }
  std::vector<std::uint8_t> taken() {
    std::lock_guard lock(m);
    return bytes;
  }
};

class HeldSink final : public ByteSink {
 public:
  explicit HeldSink(HeldOutput* out) : out_(out) {}
  kivo::Result<kivo::Unit, McapError> write(std::span<const std::uint8_t> b) override {
    std::unique_lock lock(out_->m);
    ++out_->waiting;
    out_->changed.notify_all();
    out_->changed.wait(lock, [&] { return !out_->held; });
    --out_->waiting;
    out_->bytes.insert(out_->bytes.end(), b.begin(), b.end());
    return kivo::Unit{};
  }
  kivo::Result<kivo::Unit, McapError> flush() override { return kivo::Unit{}; }

 private:
  HeldOutput* out_;
};

class ChunkPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("kivo_mcap_worker_test_{}_{}", ::getpid(),
                                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The reference reader's report on `bytes`.
  kivo_testing::McapReport read(const std::vector<std::uint8_t>& bytes) const {
    const fs::path p = dir_ / "out.mcap";
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return kivo_testing::read_mcap(p);
  }

  fs::path dir_;
};

WriterOptions options(Compression c, std::uint64_t chunk_size) {
  WriterOptions o;
  o.compression = c;
  o.chunk_size = chunk_size;
  return o;
}

// Message i: its channel, log time and text. Every 97th is larger than a
// chunk, so that chunks of one message and of many alternate.
std::uint16_t channel_of(std::uint32_t i) { return static_cast<std::uint16_t>(i % 3 + 1); }
std::uint64_t log_time_of(std::uint32_t i) { return 1'000'000'000ULL + i * 1000ULL; }
std::string text_of(std::uint32_t i) {
  std::string s = fmt::format(R"({{"seq":{},"v":{}}})", i, (i * 7919) % 10007);
  if (i % 97 == 0) s.append(3000, static_cast<char>('a' + i % 26));
  return s;
}

std::vector<std::uint16_t> add_channels(Writer& w) {
  std::vector<std::uint16_t> ids;
  for (const char* topic : {"/a", "/b", "/c"}) {
    const auto schema = w.add_schema(topic, "jsonschema", bytes_of(R"({"type":"object"})"));
    EXPECT_TRUE(schema.ok());
    const auto channel = w.add_channel(*schema, topic, "json", {});
    EXPECT_TRUE(channel.ok());
    ids.push_back(*channel);
  }
  return ids;
}

kivo::Result<kivo::Unit, McapError> write_message(Writer& w, std::uint32_t i, const std::string& text) {
  return w.write_message({channel_of(i), i, log_time_of(i), log_time_of(i), bytes_of(text)});
}

// Every message of 0..count-1 read back once, in order, as written.
void expect_messages(const nlohmann::json& stream, std::uint32_t count) {
  const auto& m = stream["messages"];
  ASSERT_EQ(m.size(), count);
  for (std::uint32_t i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(m[i]["sequence"], i);
    EXPECT_EQ(m[i]["channel_id"], channel_of(i));
    EXPECT_EQ(m[i]["log_time"], std::to_string(log_time_of(i)));
    EXPECT_EQ(m[i]["data"], text_of(i));
  }
}

TEST_F(ChunkPipelineTest, ManySmallChunksKeepTheirOrderAndContent) {
  constexpr std::uint32_t kCount = 2000;
  for (const Compression c : {Compression::Lz4, Compression::Zstd, Compression::None}) {
    SCOPED_TRACE(std::string(compression_name(c)));
    HeldOutput out;
    {
      auto w = Writer::create(std::make_unique<HeldSink>(&out), options(c, 512));
      ASSERT_TRUE(w.ok());
      ASSERT_EQ(add_channels(**w), (std::vector<std::uint16_t>{1, 2, 3}));
      for (std::uint32_t i = 0; i < kCount; ++i) {
        ASSERT_TRUE(write_message(**w, i, text_of(i)).ok()) << i;
        if (i % 500 == 250) {
          ASSERT_TRUE((*w)->write_metadata(fmt::format("m{}", i), {{"at", std::to_string(i)}}).ok());
        }
      }
      const auto stats = (*w)->finish();
      ASSERT_TRUE(stats.ok()) << error_chain_text(stats.error());
      EXPECT_GT(stats->chunk_count, 200u);
      EXPECT_EQ(stats->message_count, kCount);
    }
    const auto report = read(out.taken());
    ASSERT_EQ(report.exit_status, 0) << report.json["errors"].dump();
    expect_messages(report.json["stream"], kCount);
    const auto& meta = report.json["stream"]["metadata"];
    ASSERT_EQ(meta.size(), 4u);
    EXPECT_EQ(meta[3]["metadata"]["at"], "1750");
    EXPECT_EQ(report.json["indexed"]["message_count"], kCount);
    EXPECT_EQ(report.json["indexed"]["chunk_indexes"], report.json["stream"]["chunks"].size());
  }
}

// The caller fills the next chunks while the first waits in the sink;
// closing the writer then (finish, or dropping it unfinished) lets those
// chunks out before the rest, and the file holds every message.
TEST_F(ChunkPipelineTest, ClosingWhileChunksAreInFlightLosesNothing) {
  enum class Close { Finish, Drop };
  for (const Close how : {Close::Finish, Close::Drop}) {
    SCOPED_TRACE(how == Close::Finish ? "finish" : "drop");
    HeldOutput out;
    auto w = Writer::create(std::make_unique<HeldSink>(&out), options(Compression::Lz4, 4096));
    ASSERT_TRUE(w.ok());
    add_channels(**w);
    out.hold(true);
    std::uint32_t i = 0;
    // Up to the first chunk handed over: the thread now waits in the sink.
    while ((*w)->statistics().chunk_count == 0) ASSERT_TRUE(write_message(**w, i++, "{\"x\":1}").ok());
    out.wait_for_waiting_write();
    // A second chunk is handed over while the first waits: the caller does
    // not wait for the output.
    const std::uint32_t second_from = i;
    while ((*w)->statistics().chunk_count == 1) ASSERT_TRUE(write_message(**w, i++, "{\"z\":2}").ok());
    // Less than a chunk more goes into the open one without waiting.
    const std::uint32_t in_flight_until = i;
    for (; i < in_flight_until + 20; ++i) ASSERT_TRUE(write_message(**w, i, fmt::format("{{\"y\":{}}}", i)).ok());
    EXPECT_EQ((*w)->statistics().chunk_count, 2u);
    EXPECT_TRUE(out.taken().size() < 100u);  // the magic and the Header only

    std::mutex m;
    std::condition_variable cv;
    bool closing = false;
    std::thread releaser([&] {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return closing; });
      lock.unlock();
      out.hold(false);
    });
    {
      std::lock_guard lock(m);
      closing = true;
    }
    cv.notify_all();
    if (how == Close::Finish) {
      const auto stats = (*w)->finish();
      ASSERT_TRUE(stats.ok());
      EXPECT_EQ(stats->message_count, i);
    } else {
      w->reset();
    }
    releaser.join();
    const auto report = read(out.taken());
    ASSERT_EQ(report.exit_status, 0) << report.json["errors"].dump();
    const auto& msgs = report.json["stream"]["messages"];
    ASSERT_EQ(msgs.size(), i);
    EXPECT_EQ(msgs[second_from - 1]["data"], "{\"x\":1}");
    EXPECT_EQ(msgs[second_from]["data"], "{\"z\":2}");
    EXPECT_EQ(msgs[in_flight_until - 1]["data"], "{\"z\":2}");
    EXPECT_EQ(msgs[in_flight_until]["data"], fmt::format("{{\"y\":{}}}", in_flight_until));
    EXPECT_EQ(msgs[i - 1]["sequence"], i - 1);
  }
}

// A sink that takes `limit` bytes, then fails every write.
class FullSink final : public ByteSink {
 public:
  FullSink(std::size_t limit, std::vector<std::uint8_t>* taken) : limit_(limit), taken_(taken) {}
  kivo::Result<kivo::Unit, McapError> write(std::span<const std::uint8_t> b) override {
    if (failed_ || taken_->size() + b.size() > limit_) {
      failed_ = true;
      return kivo::err(McapError::io("write MCAP output", ENOSPC));
    }
    taken_->insert(taken_->end(), b.begin(), b.end());
    return kivo::Unit{};
  }
  kivo::Result<kivo::Unit, McapError> flush() override { return kivo::Unit{}; }

 private:
  std::size_t limit_;
  std::vector<std::uint8_t>* taken_;
  bool failed_ = false;
};

// The sink fills up somewhere in the middle of many chunks: the thread's
// failure reaches the caller, sticks, and what went out before it is a
// run of whole chunks in order.
TEST_F(ChunkPipelineTest, ASinkFailingUnderTheThreadFailsTheCallerForGood) {
  const McapError enospc = McapError::io("write MCAP output", ENOSPC);
  for (const std::size_t limit : {std::size_t{2000}, std::size_t{20'000}, std::size_t{77'777}, std::size_t{150'000}}) {
    SCOPED_TRACE(limit);
    std::vector<std::uint8_t> taken;
    auto w = Writer::create(std::make_unique<FullSink>(limit, &taken), options(Compression::Zstd, 1024));
    ASSERT_TRUE(w.ok());
    add_channels(**w);
    std::optional<McapError> first;
    std::uint32_t i = 0;
    for (; i < 100'000 && !first; ++i) {
      if (auto r = write_message(**w, i, text_of(i)); !r.ok()) first = r.error();
    }
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, enospc);
    EXPECT_EQ(kivo_testing::error_of(write_message(**w, i, text_of(i))), enospc);
    EXPECT_EQ(kivo_testing::error_of((*w)->add_channel(1, "/d", "json", {})), enospc);
    EXPECT_EQ(kivo_testing::error_of((*w)->write_metadata("m", {})), enospc);
    EXPECT_EQ(kivo_testing::error_of((*w)->finish()), enospc);
    w->reset();  // no finish of a failed file: nothing more is written
    EXPECT_LE(taken.size(), limit);
    EXPECT_GT(taken.size(), 0u);
  }
}

// Names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& t : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(t.path() / "comm");
    std::string name;
    std::getline(in, name);
    names.push_back(name);
  }
  return names;
}

TEST_F(ChunkPipelineTest, TheThreadsAreNamedAndEndWithTheirWriter) {
  const auto count = [](const char* name) { return std::ranges::count(thread_names(), std::string(name)); };
  const auto compress_before = count("mcap-compress");
  const auto write_before = count("mcap-write");
  {
    HeldOutput out;
    auto w = Writer::create(std::make_unique<HeldSink>(&out), {});
    ASSERT_TRUE(w.ok());
    EXPECT_TRUE(kivo_testing::wait_until(
        [&] { return count("mcap-compress") == compress_before + 2 && count("mcap-write") == write_before + 1; }));
  }
  // Joined; a joined thread may be listed for a moment while the kernel
  // finishes its exit.
  EXPECT_TRUE(kivo_testing::wait_until(
      [&] { return count("mcap-compress") == compress_before && count("mcap-write") == write_before; }));
}

// The pipeline itself: the first chunk handed over is still being
// compressed when the second is done (its compression waits for the
// other's), and the second is written only after the first.
TEST(ChunkPipelineOrder, ChunksCompressedOutOfOrderAreWrittenInOrder) {
  std::mutex m;
  std::condition_variable changed;
  bool second_compressed = false;
  bool first_waited_too_long = false;
  std::vector<std::size_t> workers(2, 99);
  std::vector<std::size_t> written;
  std::size_t first = 0;
  std::size_t second = 0;
  auto p = detail::ChunkPipeline::start(
      4,
      [&](std::size_t slot, std::size_t worker) {
        std::unique_lock lock(m);
        if (slot == first) {
          workers[0] = worker;
          // Bounded so that a pipeline with one compression thread fails
          // the test instead of hanging it.
          first_waited_too_long = !changed.wait_for(lock, std::chrono::seconds(30), [&] { return second_compressed; });
        } else {
          workers[1] = worker;
          second_compressed = true;
          changed.notify_all();
        }
      },
      [&](std::size_t slot) {
        std::lock_guard lock(m);
        written.push_back(slot);
      });
  ASSERT_TRUE(p.ok());
  first = (*p)->acquire();
  second = (*p)->acquire();
  ASSERT_NE(first, second);
  {
    std::lock_guard lock(m);  // both slots are known before either is compressed
    (*p)->submit(first);
    (*p)->submit(second);
  }
  (*p)->wait_idle();
  std::lock_guard lock(m);
  EXPECT_FALSE(first_waited_too_long);
  EXPECT_EQ(written, (std::vector<std::size_t>{first, second}));
  EXPECT_NE(workers[0], workers[1]);
  EXPECT_LT(std::max(workers[0], workers[1]), detail::ChunkPipeline::kCompressThreads);
}

// Every slot handed over before the pipeline is ended goes through both
// stages, in order, whichever compression thread takes it.
TEST(ChunkPipelineOrder, EndingThePipelineWritesEverySlotHandedOver) {
  std::mutex m;
  std::vector<std::size_t> compressed_order;
  std::vector<std::size_t> written;
  std::vector<std::size_t> submitted;
  {
    auto p = detail::ChunkPipeline::start(
        4,
        [&](std::size_t slot, std::size_t) {
          std::lock_guard lock(m);
          compressed_order.push_back(slot);
        },
        [&](std::size_t slot) {
          std::lock_guard lock(m);
          written.push_back(slot);
        });
    ASSERT_TRUE(p.ok());
    for (int i = 0; i < 200; ++i) {
      const std::size_t slot = (*p)->acquire();
      submitted.push_back(slot);
      (*p)->submit(slot);
    }
  }
  EXPECT_EQ(written, submitted);
  EXPECT_EQ(compressed_order.size(), submitted.size());
}

}  // namespace
}  // namespace kivo_mcap::chunk_pipeline_test
