#include "pubsub/pump.hpp"

#include <fmt/format.h>

#include <atomic>
#include <system_error>
#include <thread>
#include <utility>

#include "frame/block_on.hpp"
#include "frame/call_frame.hpp"
#include "frame/last_error.hpp"
#include "kivo_client/stream/stream.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_rt/select.hpp"
#include "kivo_sdk/hub/hub.hpp"
#include "kivo_sdk/runtimes/sdk_runtimes.hpp"
#include "kivo_sdk/stream_stats/stream_stats.hpp"
#include "log_targets.hpp"

namespace kivo_sdk_c {

namespace {

// The pump whose thread this is, if any.
thread_local const PumpShared* t_current_pump = nullptr;

struct PumpState {
  PumpSource source;
  kivo::rt::oneshot::Receiver<bool> stop;
  KivoSubCallback cb = nullptr;
  void* user_data = nullptr;
  std::shared_ptr<PumpShared> shared;
};

// The host call, inside a no-throw boundary; nothing once silenced.
void raw_call(const PumpState& st, std::uint8_t status, const std::uint8_t* data, std::size_t len,
              std::uint64_t lagged) noexcept {
  if (st.cb == nullptr || st.shared->silenced.load(std::memory_order_acquire)) return;
  try {
    st.cb(status, data, len, 0, lagged, st.user_data);
  } catch (...) {
    KIVO_ERROR(log_target::kSubscription, "a subscription callback of '{}' threw; ignored",
               st.source.subscription.topic());
  }
}

kivo::rt::Task<void> sub_stream_pump(PumpState st) {
  using kivo_client::ClientError;
  for (;;) {
    auto got = co_await kivo::rt::select_biased(st.stop.recv(),
                                                kivo_client::stream::NextMessage(st.source.subscription.receiver()));
    if (got.index() == 0) {
      raw_call(st, KIVO_SUB_ENDED, nullptr, 0, 0);
      break;
    }
    auto& item = std::get<1>(got);
    if (item.ok()) {
      const auto& frame = item.value();
      raw_call(st, KIVO_SUB_MESSAGE, frame->data(), frame->size(), 0);
      continue;
    }
    const ClientError& e = item.error();
    if (const auto* lag = e.get_if<ClientError::Lagged>()) {
      if (st.source.serial_number) {
        kivo_sdk::stream_stats::record_lagged_messages(*st.source.serial_number, st.source.subscription.topic(),
                                                       lag->skipped);
      }
      set_last_error(fmt::format("subscription lagged, skipped {} frame(s)", lag->skipped));
      raw_call(st, KIVO_SUB_LAGGED, nullptr, 0, lag->skipped);
      continue;
    }
    if (e.get_if<ClientError::Disconnected>() != nullptr) {
      set_last_error("subscription stream disconnected");
      raw_call(st, KIVO_SUB_ENDED, nullptr, 0, 0);
      break;
    }
    set_last_error(fmt::format("subscription stream error: {}", e.to_string()));
    raw_call(st, KIVO_SUB_ERROR, nullptr, 0, 0);
    break;
  }
  st.source.subscription.close();
}

void pump_thread_main(kivo::rt::Handle rt, std::shared_ptr<PumpShared> shared, PumpState st) noexcept {
  t_current_pump = shared.get();
  set_pump_thread_mark(true);
  try {
    auto done = block_on_sdk_in_place(rt, sub_stream_pump(std::move(st)));
    if (!done) KIVO_ERROR(log_target::kSubscription, "subscription pump ended abnormally: {}", done.error().message);
  } catch (...) {
    KIVO_ERROR(log_target::kSubscription, "subscription pump ended abnormally");
  }
  // A close made on a pump thread left the record here: its close sequence
  // runs now that no callback is running any more.
  std::shared_ptr<SubscriptionRecord> adopted;
  {
    std::lock_guard l(shared->adopt_m);
    shared->ended = true;
    adopted = std::move(shared->adopted);
  }
  adopted.reset();
  set_pump_thread_mark(false);
  t_current_pump = nullptr;
}

}  // namespace

SubscriptionRecord::SubscriptionRecord(std::optional<std::string> serial_number, std::string topic,
                                       std::shared_ptr<kivo_sdk::hub::SubscriptionHub> hub, PumpThreads& threads)
    : serial_number_(std::move(serial_number)), topic_(std::move(topic)), hub_(std::move(hub)), threads_(&threads) {}

SubscriptionRecord::~SubscriptionRecord() {
  stop();
  std::thread thread;
  {
    std::lock_guard l(thread_m_);
    thread = std::move(thread_);
  }
  if (thread.joinable()) {
    // On the pump thread itself (a close from its own callback) the thread
    // is about to end by itself.
    if (thread.get_id() == std::this_thread::get_id()) thread.detach();
    else thread.join();
  }
  std::function<void()> hook;
  {
    std::lock_guard l(hook_m_);
    hook = std::move(hook_);
  }
  if (hook) {
    try {
      hook();
    } catch (...) {
      KIVO_ERROR(log_target::kSubscription, "the close hook of '{}' threw; ignored", topic_);
    }
  }
}

void SubscriptionRecord::set_stop(StopSender stop) {
  std::lock_guard l(stop_m_);
  stop_.emplace(std::move(stop));
}

void SubscriptionRecord::set_thread(std::thread thread) {
  std::lock_guard l(thread_m_);
  thread_ = std::move(thread);
}

void SubscriptionRecord::set_close_hook(std::function<void()> hook) {
  std::lock_guard l(hook_m_);
  hook_ = std::move(hook);
}

void SubscriptionRecord::stop() {
  std::optional<StopSender> stop;
  {
    std::lock_guard l(stop_m_);
    stop = std::move(stop_);
    stop_.reset();
  }
  if (stop) {
    (void)stop->send(true);
    threads_->stop_sent();
  }
}

PumpThreads& real_pump_threads() noexcept {
  // Never destroyed: the process's worker threads may still use it while it exits.
  static auto* threads = new PumpThreads();
  return *threads;
}

bool on_pump_thread(const PumpShared* shared) noexcept { return shared != nullptr && t_current_pump == shared; }

kivo::Result<std::shared_ptr<SubscriptionRecord>, std::int32_t> start_subscription(const char* fn, PumpSource source,
                                                                                   KivoSubCallback cb, void* user_data,
                                                                                   PumpThreads& threads) {
  auto record =
      std::make_shared<SubscriptionRecord>(source.serial_number, source.subscription.topic(), source.hub, threads);
  auto [stop_tx, stop_rx] = kivo::rt::oneshot::channel<bool>();
  record->set_stop(std::move(stop_tx));
  PumpState st{std::move(source), std::move(stop_rx), cb, user_data, record->shared()};
  try {
    // The pump's state goes into the thread's function by a shared pointer,
    // as a std::function is copied; the thread is its only user.
    record->set_thread(threads.start([rt = kivo_sdk::runtimes::sdk_runtime(), shared = record->shared(),
                                      state = std::make_shared<PumpState>(std::move(st))]() mutable noexcept {
      pump_thread_main(std::move(rt), std::move(shared), std::move(*state));
    }));
  } catch (const std::system_error& e) {
    // Nothing started: the record goes without a thread, and the SDK
    // subscription (still in `st`, or destroyed with the thread object's
    // arguments) gives its reference back.
    st.source.subscription.close();
    return kivo::err(fail(kErrInternal, fmt::format("{}: cannot start the subscription thread: {}", fn, e.what())));
  }
  return record;
}

void attach_close_hook(SubscriptionRecord& record, std::function<void()> hook) {
  record.set_close_hook(std::move(hook));
}

void close_subscription(KivoSubscription* sub) noexcept {
  if (sub == nullptr) return;
  std::shared_ptr<SubscriptionRecord> record = std::move(sub->object);
  release_handle(sub);
  if (!record) return;
  if (t_current_pump == nullptr) {
    record.reset();  // the close sequence, waiting for the pump thread
    return;
  }
  // On a pump thread: waiting here for a pump thread could wait for ever (two
  // callbacks closing each other, or one closing its own), so the closed
  // pump is stopped and its thread drops the record when it ends.
  const auto shared = record->shared();
  const bool own = on_pump_thread(shared.get());
  if (own) shared->silenced.store(true, std::memory_order_release);
  record->stop();
  {
    std::lock_guard l(shared->adopt_m);
    if (!shared->ended) shared->adopted = std::move(record);
  }
  // A pump that already ended has nothing left to wait for.
  record.reset();
  if (own) {
    set_last_error(
        "kivo_sub_close: closed from the subscription's own callback; no further callback is made and the "
        "subscription is freed when this callback returns");
  }
}

}  // namespace kivo_sdk_c
