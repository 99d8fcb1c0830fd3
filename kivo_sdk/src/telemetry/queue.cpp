/*
 * Carries events from any number of sender threads to one writer thread, which gathers them into
 * batches and stores each batch as a queue file. Senders and the receiver share one ChannelState,
 * whose sender count and receiver flag tell each side when the other is gone. Flush and stop
 * requests travel in the same queue as the events, so they are acknowledged after a write has been
 * tried for what was queued before them. run_worker owns the writer's thread and runs the uploader
 * beside it, cancelling and joining it once the writer returns.
 */
#include "kivo_sdk/telemetry/queue.hpp"

#include <pthread.h>

#include <random>
#include <thread>

#include "kivo_rt/log.hpp"
#include "kivo_sdk/home/layout.hpp"
#include "kivo_sdk/log_targets.hpp"
#include "kivo_sdk/telemetry/store.hpp"
#include "kivo_sdk/telemetry/upload.hpp"

namespace kivo_sdk::telemetry::queue {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kQueueTarget = log_target::kTelemetryQueueTarget;

}  // namespace

struct ChannelState {
  std::mutex m;
  std::condition_variable cv;
  std::deque<QueueMessage> messages;
  std::size_t senders = 0;
  bool receiver_alive = true;

  bool push(QueueMessage message) {
    {
      std::lock_guard lock(m);
      // A message refused here is destroyed along with any promise it holds, so whoever waits on a
      // flush or stop gets an error instead of waiting on.
      if (!receiver_alive) return false;
      messages.push_back(std::move(message));
    }
    cv.notify_all();
    return true;
  }
};

std::string validate_plat_source(std::string_view plat_source) {
  for (std::string_view valid : kValidPlatSources)
    if (plat_source == valid) return std::string(valid);
  KIVO_WARN(kQueueTarget,
            "Telemetry: unregistered plat_source {}, queue falls back to \"sdk\" "
            "（合法取值见 VALID_PLAT_SOURCES 及内部 plat_source 登记表）",
            plat_source);
  return "sdk";
}

std::optional<fs::path> queue_dir(std::string_view plat_source) {
  // The checked name, not the caller's text, becomes the path component: an unregistered source
  // shares the "sdk" directory.
  const std::string source = validate_plat_source(plat_source);
  auto home = home::known_home_directory();
  if (!home) return std::nullopt;
  return *home / ".kivo" / "telemetry" / source / "queue";
}

// ---- channel -------------------------------------------------------------------

EventSender::EventSender(std::shared_ptr<ChannelState> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->m);
  ++state_->senders;
}

EventSender::EventSender(const EventSender& o) : state_(o.state_) {
  if (state_) {
    std::lock_guard lock(state_->m);
    ++state_->senders;
  }
}

EventSender& EventSender::operator=(const EventSender& o) {
  if (this != &o) {
    // The copy is counted before the old channel is given up: on a channel with two senders the
    // count goes to 3 and back to 2.
    EventSender copy(o);
    *this = std::move(copy);
  }
  return *this;
}

EventSender& EventSender::operator=(EventSender&& o) noexcept {
  if (this != &o) {
    release();
    // The count travels with the pointer. The source is left empty, so its own release does
    // nothing.
    state_ = std::move(o.state_);
  }
  return *this;
}

EventSender::~EventSender() { release(); }

void EventSender::release() noexcept {
  if (!state_) return;
  bool closed = false;
  {
    std::lock_guard lock(state_->m);
    closed = --state_->senders == 0;
  }
  // A writer asleep on an empty queue would not otherwise notice that the last sender is gone.
  if (closed) state_->cv.notify_all();
  state_.reset();
}

bool EventSender::send(CaptureEvent event) const { return state_ && state_->push(std::move(event)); }

// The future becomes ready in each case: with a value once the writer has tried its write, or with
// a broken promise when there is no channel or no receiver any more.
std::future<void> EventSender::stop() const {
  auto ack = std::make_shared<std::promise<void>>();
  auto done = ack->get_future();
  if (state_) state_->push(StopRequest{std::move(ack)});
  return done;
}

std::future<void> EventSender::flush() const {
  auto ack = std::make_shared<std::promise<void>>();
  auto done = ack->get_future();
  if (state_) state_->push(FlushRequest{std::move(ack)});
  return done;
}

// Taking and dropping the mutex means the writer is either before its checks or already waiting,
// so the notification cannot fall between the two.
void EventSender::wake() const {
  if (!state_) return;
  { std::lock_guard lock(state_->m); }
  state_->cv.notify_all();
}

std::size_t EventSender::pending() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->m);
  return state_->messages.size();
}

EventReceiver::~EventReceiver() {
  if (!state) return;
  // Declared outside the locked block, so the leftover messages are destroyed after the mutex is
  // free.
  std::deque<QueueMessage> left;
  {
    std::lock_guard lock(state->m);
    state->receiver_alive = false;
    left.swap(state->messages);
  }
  // Dropping a stop request here breaks its promise: its waiter is told.
}

std::pair<EventSender, EventReceiver> event_channel() {
  auto state = std::make_shared<ChannelState>();
  EventSender tx(state);
  return {std::move(tx), EventReceiver(std::move(state))};
}

PeriodicInterval::PeriodicInterval(std::chrono::milliseconds period) : period_(period), next_(Clock::now()) {}

// ---- writing -------------------------------------------------------------------

void write_events(const fs::path& dir, std::vector<CaptureEvent>& batch) {
  if (batch.empty()) return;
  auto created = store::create_queue_file(dir, batch);
  if (created) {
    batch.clear();
    return;
  }
  KIVO_DEBUG(kQueueTarget, "Telemetry: failed to write events to disk: {}", created.error().text());
  // A failed batch is kept and tried again at the next write. Once it grows past kMaxHeldEvents,
  // only the newest kBatchEvents stay, which bounds memory while the disk refuses writes.
  if (batch.size() > kMaxHeldEvents)
    batch.erase(batch.begin(), batch.end() - static_cast<std::ptrdiff_t>(kBatchEvents));
}

// Writes on the caller's thread, past the channel and its batch. The event gets a file of its own
// and is lost if that write fails.
void write_event_sync(const fs::path& dir, CaptureEvent event) {
  std::vector<CaptureEvent> one;
  one.push_back(std::move(event));
  auto created = store::create_queue_file(dir, one);
  if (!created) KIVO_DEBUG(kQueueTarget, "Telemetry: failed to write sync event to disk: {}", created.error().text());
}

void writer_task(EventReceiver receiver, const fs::path& dir, Interval& interval) {
  ChannelState& ch = *receiver.state;
  std::vector<CaptureEvent> batch;
  batch.reserve(kBatchEvents);
  // When a tick and a message are both ready, a random bit picks one, so a steady stream of
  // messages cannot keep the periodic write from running.
  std::minstd_rand coin(std::random_device{}());

  // The first tick falls due at once and is taken before the loop.
  interval.consume();

  std::unique_lock lock(ch.m);
  for (;;) {
    const bool message_ready = !ch.messages.empty();
    const auto due = interval.due();
    // A due time of max() stands for an interval with no further tick.
    const bool tick_ready = due != Interval::Clock::time_point::max() && due <= Interval::Clock::now();
    const bool take_tick = tick_ready && (!message_ready || (coin() & 1) != 0);

    if (take_tick) {
      interval.consume();
      // The mutex is dropped for the disk write, so senders can go on queueing meanwhile.
      lock.unlock();
      write_events(dir, batch);
      lock.lock();
      continue;
    }
    if (message_ready) {
      QueueMessage message = std::move(ch.messages.front());
      ch.messages.pop_front();
      lock.unlock();
      if (auto* event = std::get_if<CaptureEvent>(&message)) {
        batch.push_back(std::move(*event));
        // After a failed write the batch is still full, so the next event tries again without
        // waiting for the tick.
        if (batch.size() >= kBatchEvents) write_events(dir, batch);
        lock.lock();
        continue;
      }
      write_events(dir, batch);
      if (auto* flush = std::get_if<FlushRequest>(&message)) {
        flush->ack->set_value();
        lock.lock();
        continue;
      }
      // The acknowledgement says that the write was tried, not that it worked. Messages queued
      // behind the stop are dropped when the receiver is destroyed.
      std::get<StopRequest>(message).ack->set_value();
      return;
    }
    // Reached only with an empty queue, so messages left by departed senders are handled before
    // the writer ends.
    if (ch.senders == 0) {
      lock.unlock();
      write_events(dir, batch);
      return;
    }
    if (due == Interval::Clock::time_point::max()) ch.cv.wait(lock);
    else ch.cv.wait_until(lock, due);
  }
}

void run_worker(WorkerStart start) {
  pthread_setname_np(pthread_self(), kThreadName);
  start.ready.set_value(true);
  PeriodicInterval interval(kTickPeriod);
  // The uploader runs beside the writer on a thread of its own, so that a
  // request in flight never holds up a batch write or the stop; it ends with
  // the writer.
  UploadSettings settings{std::move(start.project_key), std::move(start.ingestion_host), start.key_is_empty, start.dir};
  CancellableWaiter waiter;
  std::thread uploader([&] {
    pthread_setname_np(pthread_self(), kUploadThreadName);
    upload_worker(settings, http::curl_client(), waiter);
  });
  writer_task(std::move(start.receiver), start.dir, interval);
  // Cancelling has to come before the join, or the uploader would go on with its passes and the
  // join would not return. The join in turn keeps settings and waiter alive while the thread uses
  // them by reference.
  waiter.cancel();
  uploader.join();
  // What is left to the thread touches no static object.
  start.ended.set_value();
}

}  // namespace kivo_sdk::telemetry::queue
