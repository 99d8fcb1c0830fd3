// The buffers between a link's socket and the session: the send queue's
// chunks, the frame reader filled in place, and the worker that runs what a
// burst queued in one pass.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <numeric>

#include "send_queue.hpp"
#include "wire.hpp"
#include "worker.hpp"

namespace kivo::zenoh::detail {
namespace {

using namespace std::chrono_literals;

// A Put whose payload is `size` bytes, the first eight the sequence number.
wire::Message put(std::uint64_t seq, std::size_t size) {
  // Sizes below 8 are raised to 8 so that the sequence number fits: kBurst's 8 gives a payload
  // that is the number alone. The filler byte is seq * 7 cut to eight bits, so seq 40 gives 280 -
  // 256 = 24, and neighbouring messages differ throughout.
  std::vector<std::uint8_t> v(std::max<std::size_t>(size, 8), static_cast<std::uint8_t>(seq * 7));
  // Lowest byte first: seq 258 puts 2 in v[0] and 1 in v[1].
  for (std::size_t k = 0; k < 8; ++k) v[k] = static_cast<std::uint8_t>(seq >> (8 * k));
  return wire::Put{"zn/buf", Bytes(std::move(v))};
}

// The reference byte stream: append_frame adds to the end of out, so the result is what a peer
// should receive if nothing is lost, repeated or reordered.
std::vector<std::uint8_t> frames_of(const std::vector<wire::Message>& messages) {
  std::vector<std::uint8_t> out;
  for (const auto& m : messages) wire::append_frame(m, out);
  return out;
}

std::vector<std::uint8_t> joined(const SendQueue::Chunks& chunks) {
  std::vector<std::uint8_t> out;
  for (const auto& c : chunks) out.insert(out.end(), c.begin(), c.end());
  return out;
}

// Payload sizes of a burst: small frames crossing chunk boundaries, a frame that
// fills most of a chunk, and frames larger than a chunk between them.
const std::vector<std::size_t> kBurst = {1500, 1500,   60000, 1500, 200000, 8, 1500, SendQueue::kChunk,
                                         1500, 700000, 1500};

TEST(SendQueue, KeepsTheFramesInOrderAcrossChunks) {
  std::vector<wire::Message> messages;
  // Cycles through the 11 sizes, so message 11 is 1500 bytes again. The repeats put large frames
  // behind small ones at differing fill levels of a chunk.
  for (std::size_t i = 0; i < 100; ++i) messages.push_back(put(i, kBurst[i % kBurst.size()]));
  SendQueue q;
  for (const auto& m : messages) q.append(m);
  const auto expected = frames_of(messages);
  // size() counts encoded bytes, framing included, not messages.
  EXPECT_EQ(q.size(), expected.size());
  auto chunks = q.take();
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(joined(chunks), expected);
  for (const auto& c : chunks) {
    EXPECT_LE(c.size(), std::max(c.capacity(), SendQueue::kChunk));
    // A chunk may exceed kChunk only when its capacity equals its size, meaning it was sized for
    // exactly what it holds.
    EXPECT_TRUE(c.size() <= SendQueue::kChunk || c.capacity() == c.size()) << "a large frame has a chunk of its own";
  }
}

TEST(SendQueue, AWriteInPlaceConsumesFromTheFrontAndWrittenChunksAreReused) {
  SendQueue q;
  std::vector<wire::Message> messages;
  for (std::size_t i = 0; i < 100; ++i) messages.push_back(put(i, 1500));
  for (const auto& m : messages) q.append(m);
  const auto expected = frames_of(messages);

  // A partial write of the first chunk, then the rest in one take.
  const std::size_t first = q.front().size();
  // The 100 messages have equal payload sizes, so the division gives the length of one frame. A
  // remainder would mean that the first chunk ends inside a frame.
  ASSERT_EQ(first % (expected.size() / messages.size()), 0u) << "a chunk holds whole frames";
  // 1000 bytes is less than one frame with its 1500-byte payload, so the front is left in the
  // middle of a frame.
  q.consume(1000);
  EXPECT_EQ(q.size(), expected.size() - 1000);
  // front() now shows only the unwritten rest of the first chunk, first - 1000 bytes. Together
  // with the 1000 before, exactly first bytes are gone.
  q.consume(q.front().size());
  EXPECT_EQ(q.size(), expected.size() - first);
  auto chunks = q.take();
  EXPECT_EQ(joined(chunks),
            std::vector<std::uint8_t>(expected.begin() + static_cast<std::ptrdiff_t>(first), expected.end()));

  // The written chunks come back: the next frames go into one of them.
  std::vector<const std::uint8_t*> given;
  // The addresses are noted before the chunks are moved away. They are later compared, not read
  // through.
  for (const auto& c : chunks) given.push_back(c.data());
  q.give_back(std::move(chunks));
  q.append(put(1, 1500));
  // Nothing has been consumed since the append, so front() starts at the chunk's own storage.
  // Finding that address in the list shows that the storage was reused.
  EXPECT_NE(std::find(given.begin(), given.end(), q.front().data()), given.end());
  q.clear();
  EXPECT_TRUE(q.empty());
  EXPECT_TRUE(q.front().empty());
}

// Reads of these sizes, as a socket may return them, into the reader's room.
TEST(FrameReaderInPlace, FramesSplitAcrossReadsComeOutWhole) {
  std::vector<wire::Message> messages;
  for (std::size_t i = 0; i < 60; ++i) messages.push_back(put(i, kBurst[i % kBurst.size()]));
  const auto stream = frames_of(messages);
  // Reads of 1 and 3 bytes split even the four bytes ahead of a frame's body, and 1499 drifts
  // against the frame boundaries. The last size is limited by the room the reader offers.
  for (const std::size_t read :
       {std::size_t{1}, std::size_t{3}, std::size_t{1499}, std::size_t{65536}, stream.size()}) {
    SCOPED_TRACE(read);
    wire::FrameReader reader;
    std::vector<std::uint8_t> got;
    std::size_t frames = 0;
    for (std::size_t at = 0; at < stream.size();) {
      // missing() can be 0, so the minimum of 64 keeps the room from being empty and the loop
      // moving.
      auto room = reader.prepare(std::max<std::size_t>(64, reader.missing()));
      ASSERT_GE(room.size(), 64u);
      const std::size_t n = std::min({read, room.size(), stream.size() - at});
      std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(at), n, room.begin());
      reader.commit(n);
      at += n;
      std::span<const std::uint8_t> body;
      // One read may complete several frames, so the reader is drained before more room is asked
      // for. The body is a view, and is decoded before the next call on the reader.
      while (reader.next(body) == wire::FrameReader::Status::Frame) {
        auto m = wire::decode(body);
        ASSERT_TRUE(m.ok());
        // Encoding the decoded message again lets the whole run be compared with the input byte
        // for byte.
        wire::append_frame(m.value(), got);
        ++frames;
      }
    }
    EXPECT_EQ(frames, messages.size());
    EXPECT_EQ(got, stream);
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

TEST(FrameReaderInPlace, ALargeFrameBegunAsksForItsRestAtOnce) {
  const auto stream = frames_of({put(1, 700000)});
  wire::FrameReader reader;
  auto room = reader.prepare(1000);
  std::copy_n(stream.begin(), 1000, room.begin());
  reader.commit(1000);
  // The first 1000 bytes already include the frame's length, so the reader can tell the exact
  // remainder instead of growing step by step.
  EXPECT_EQ(reader.missing(), stream.size() - 1000);
  room = reader.prepare(reader.missing());
  ASSERT_GE(room.size(), stream.size() - 1000);
  std::copy(stream.begin() + 1000, stream.end(), room.begin());
  reader.commit(stream.size() - 1000);
  EXPECT_EQ(reader.missing(), 0u);
  std::span<const std::uint8_t> body;
  ASSERT_EQ(reader.next(body), wire::FrameReader::Status::Frame);
  // The four bytes ahead of the body are not part of what next() hands out.
  EXPECT_EQ(body.size(), stream.size() - 4);
  EXPECT_EQ(reader.next(body), wire::FrameReader::Status::NeedMore);
}

// Order is promised per posting thread, not between the two, so each thread has its own list. The
// lists need no lock while filling, because the worker's thread alone appends to them.
TEST(Worker, TasksPostedDuringAPassRunInOrder) {
  Worker w("zn-test-w");
  constexpr int kPerThread = 20000;
  std::vector<int> seen[2];
  std::promise<void> done;
  std::atomic<int> left{2 * kPerThread};
  auto poster = [&](int t) {
    for (int i = 0; i < kPerThread; ++i) {
      ASSERT_TRUE(w.post([&, t, i] {
        seen[t].push_back(i);
        // fetch_sub returns the value before the subtraction, so exactly one task sees 1. A second
        // set_value on the same promise would throw.
        if (left.fetch_sub(1) == 1) done.set_value();
      }));
    }
  };
  std::thread a(poster, 0), b(poster, 1);
  a.join();
  b.join();
  // Waiting on the future also makes the worker's writes to seen visible to this thread before
  // they are read below.
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  for (const auto& s : seen) {
    std::vector<int> want(kPerThread);
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(s, want);
  }
}

TEST(Worker, StopFromATaskDropsTheRestOfItsPass) {
  auto w = std::make_shared<Worker>("zn-test-w");
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  std::atomic<int> ran{0};
  std::promise<void> stopped;
  ASSERT_TRUE(w->post([opened] { opened.wait(); }));  // holds the thread while the rest queue up
  // The closure has its own share of the Worker, so the object exists for as long as this task
  // does.
  ASSERT_TRUE(w->post([&, w] {
    ++ran;
    w->stop();
    stopped.set_value();
  }));
  // The gate is still shut, so these 100 are queued behind the task that stops the worker.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(w->post([&] { ++ran; }));
  gate.set_value();
  ASSERT_EQ(stopped.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(w->post([&] { ++ran; }));
  w.reset();
  // The 1 is the stopping task itself; neither the 100 queued tasks nor the refused post added to
  // it.
  EXPECT_EQ(ran.load(), 1);
}

TEST(Worker, AnEarlierTimedTaskWakesTheSleepingThread) {
  Worker w("zn-test-w");
  std::promise<void> late, early;
  ASSERT_TRUE(w.post_at(Worker::Clock::now() + 1h, [&] { late.set_value(); }));
  std::this_thread::sleep_for(20ms);  // the thread sleeps until the late one
  // This deadline is earlier than the one the thread sleeps until, so post_at must notify it.
  // Without that it would sleep for the hour, and the 10 s wait below would fail.
  ASSERT_TRUE(w.post_at(Worker::Clock::now() + 10ms, [&] { early.set_value(); }));
  EXPECT_EQ(early.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(late.get_future().wait_for(0s), std::future_status::timeout);
}

}  // namespace
}  // namespace kivo::zenoh::detail
