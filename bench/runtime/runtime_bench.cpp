// Runtime layer: broadcast fan-out, one-shot request/reply, bounded queue.
#include <benchmark/benchmark.h>

#include <atomic>
#include <vector>

#include "kivo_rt/broadcast.hpp"
#include "kivo_rt/mpsc.hpp"
#include "kivo_rt/oneshot.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_rt/sync.hpp"

namespace {

using namespace kivo::rt;

Runtime bench_runtime() {
  RuntimeOptions o;
  o.thread_name = "kivo-bench";
  o.worker_threads = 2;
  return std::move(Runtime::multi_thread(std::move(o))).value();
}

using Payload = std::shared_ptr<const std::vector<std::uint8_t>>;

// Send plus every receiver's read, on one thread: the channel's own cost.
void BM_BroadcastSend(benchmark::State& state) {
  const auto receivers = static_cast<std::size_t>(state.range(0));
  auto [tx, first] = broadcast::channel<Payload>(1024);
  std::vector<broadcast::Receiver<Payload>> rxs;
  rxs.push_back(std::move(first));
  while (rxs.size() < receivers) rxs.push_back(tx.subscribe());
  auto payload = std::make_shared<const std::vector<std::uint8_t>>(256, 0x5A);
  for (auto _ : state) {
    (void)tx.send(payload);
    for (auto& rx : rxs) benchmark::DoNotOptimize(rx.try_recv());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BroadcastSend)->Arg(1)->Arg(8);

// Takes its arguments by value so that the coroutine frame owns them across suspensions. It counts
// reads until the channel closes; an error other than closed is counted like a message.
Task<void> drain(broadcast::Receiver<Payload> rx, std::shared_ptr<std::atomic<long>> received, Notify done,
                 long target) {
  for (;;) {
    auto r = co_await rx.recv();
    if (!r.ok() && r.error().is_closed()) co_return;
    // fetch_add returns the count before this read, so one task per batch meets the target: with 8
    // receivers it is 512 * 8 = 4096, and the task that gets 4095 back wakes the sender.
    if (received->fetch_add(1) + 1 == target) done.notify_one();
  }
}

// A sender on a plain thread and receiver tasks on a 2-worker runtime.
void BM_BroadcastFanout(benchmark::State& state) {
  const auto receivers = static_cast<long>(state.range(0));
  // Half the channel's 1024 slots: the sender waits until the whole batch is read before it sends
  // more, so a receiver is at most 512 messages behind.
  constexpr long kBatch = 512;
  auto rt = bench_runtime();
  auto [tx, first] = broadcast::channel<Payload>(1024);
  auto received = std::make_shared<std::atomic<long>>(0);
  Notify done;
  std::vector<broadcast::Receiver<Payload>> rxs;
  rxs.push_back(std::move(first));
  while (static_cast<long>(rxs.size()) < receivers) rxs.push_back(tx.subscribe());
  std::vector<JoinHandle<void>> tasks;
  auto payload = std::make_shared<const std::vector<std::uint8_t>>(256, 0x5A);
  // Each batch ends when every receiver has read all of it.
  const long target = kBatch * receivers;
  for (auto& rx : rxs) tasks.push_back(rt.spawn(drain(std::move(rx), received, done, target)));
  for (auto _ : state) {
    for (long i = 0; i < kBatch; ++i) (void)tx.send(payload);
    (void)wait_blocking(done.notified());
    // Reset between batches, when the target is reached and nothing new has been sent; a reset
    // during a batch would lose reads and the target would not be met.
    received->store(0);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  { auto closing = std::move(tx); }
  // drain returns only once the channel is closed, so the sender has to be destroyed before these
  // joins or they would block.
  for (auto& t : tasks) (void)wait_blocking(t);
}
// Real time, because the reads run on the runtime's workers and the benchmark thread's CPU time
// leaves them out.
BENCHMARK(BM_BroadcastFanout)->Arg(1)->Arg(8)->UseRealTime();

Task<void> echo_server(mpsc::Receiver<oneshot::Sender<int>> requests) {
  int n = 0;
  for (;;) {
    auto req = co_await requests.recv();
    if (!req) co_return;
    (void)req->send(++n);
  }
}

// Waits for each reply before the next request, so one loop has at most one request queued. A
// failed send ends it with -1; a failed reply adds nothing to the sum.
Task<long> request_loop(mpsc::Sender<oneshot::Sender<int>> server, long rounds) {
  long sum = 0;
  for (long i = 0; i < rounds; ++i) {
    auto [reply_tx, reply_rx] = oneshot::channel<int>();
    auto sent = co_await server.send(std::move(reply_tx));
    if (!sent.ok()) co_return -1;
    auto reply = co_await reply_rx.recv();
    if (reply.ok()) sum += reply.value();
  }
  co_return sum;
}

// Request over a bounded queue, reply over a one-shot: one actor round trip
// between two tasks of a 2-worker runtime.
void BM_OneshotRoundTrip(benchmark::State& state) {
  auto rt = bench_runtime();
  auto [tx, rx] = mpsc::channel<oneshot::Sender<int>>(32);
  auto server = rt.spawn(echo_server(std::move(rx)));
  constexpr long kRounds = 1000;
  // One task makes 1000 round trips, which spreads the cost of its spawn and join. It gets a copy
  // of tx, so the server's queue stays open between iterations.
  for (auto _ : state) benchmark::DoNotOptimize(wait_blocking(rt.spawn(request_loop(tx, kRounds))));
  state.SetItemsProcessed(state.iterations() * kRounds);
  { auto closing = std::move(tx); }
  (void)wait_blocking(server);
}
BENCHMARK(BM_OneshotRoundTrip)->UseRealTime();

Task<long> consume(mpsc::Receiver<long> rx) {
  long sum = 0;
  for (;;) {
    auto v = co_await rx.recv();
    if (!v) co_return sum;
    sum += *v;
  }
}

Task<void> produce(mpsc::Sender<long> tx, long n) {
  for (long i = 0; i < n; ++i) {
    auto r = co_await tx.send(i);
    if (!r.ok()) co_return;
  }
}

// Producer and consumer tasks on a 2-worker runtime, capacity 32.
void BM_BoundedChannelThroughput(benchmark::State& state) {
  auto rt = bench_runtime();
  constexpr long kItems = 100000;
  for (auto _ : state) {
    auto [tx, rx] = mpsc::channel<long>(static_cast<std::size_t>(state.range(0)));
    auto c = rt.spawn(consume(std::move(rx)));
    // tx is moved, not copied: the producer's return then closes the queue, which is what ends
    // consume. A sender left in this scope would keep the consumer waiting.
    auto p = rt.spawn(produce(std::move(tx), kItems));
    (void)wait_blocking(p);
    benchmark::DoNotOptimize(wait_blocking(c));
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_BoundedChannelThroughput)->Arg(32)->UseRealTime();

}  // namespace
