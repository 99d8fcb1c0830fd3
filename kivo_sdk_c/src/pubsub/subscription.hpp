// The subscription handle: what the host holds of an open subscription. The
// record keeps the topic, the device it belongs to (none for a global topic),
// the pump's stop signal, the pump thread and the close hook, each slot under
// a mutex of its own. Destroying the record is the close sequence: stop the
// pump, wait for its thread, then run the close hook, so a callback's storage
// is never freed while a callback can still use it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "frame/handle.hpp"
#include "frame/thread_starts.hpp"
#include "kivo_rt/oneshot.hpp"
#include "kivo_sdk/hub/subscription_hub.hpp"
#include "kivo_sdk_c.h"

namespace kivo_sdk_c {

class SubscriptionRecord;

// What a subscription's pump thread starts and its stop signal go through:
// real_pump_threads() starts the thread and watches nothing; a test passes
// one of its own to refuse starts or to see stops sent.
class PumpThreads : public ThreadStarts {
 public:
  // A stop signal was sent to the pump (a close sends it before it waits
  // for the pump thread).
  virtual void stop_sent() noexcept {}
};

PumpThreads& real_pump_threads() noexcept;

// What the pump thread shares with the record.
struct PumpShared {
  // Set when the subscription was closed from its own callback: the pump
  // makes no further call.
  std::atomic<bool> silenced{false};
  // The record handed over by a close made on a pump thread (this pump's
  // own callback or another pump's): this pump thread drops it once its
  // last callback has returned, so no pump ever waits for another one.
  // `ended` is set when the pump thread takes it for the last time; a close
  // after that drops the record itself (the thread is then about to end and
  // waits for nothing).
  std::mutex adopt_m;
  bool ended = false;
  std::shared_ptr<SubscriptionRecord> adopted;
};

class SubscriptionRecord {
 public:
  using StopSender = kivo::rt::oneshot::Sender<bool>;

  SubscriptionRecord(std::optional<std::string> serial_number, std::string topic,
                     std::shared_ptr<kivo_sdk::hub::SubscriptionHub> hub, PumpThreads& threads = real_pump_threads());
  // The close sequence.
  ~SubscriptionRecord();
  SubscriptionRecord(const SubscriptionRecord&) = delete;
  SubscriptionRecord& operator=(const SubscriptionRecord&) = delete;

  const std::optional<std::string>& serial_number() const noexcept { return serial_number_; }
  const std::string& topic() const noexcept { return topic_; }
  const std::shared_ptr<kivo_sdk::hub::SubscriptionHub>& hub() const noexcept { return hub_; }
  const std::shared_ptr<PumpShared>& shared() const noexcept { return shared_; }

  void set_stop(StopSender stop);
  void set_thread(std::thread thread);
  // Stores the hook run once when the record goes (attach_close_hook).
  void set_close_hook(std::function<void()> hook);
  // Fires the stop signal (once; later calls do nothing).
  void stop();

 private:
  std::optional<std::string> serial_number_;
  std::string topic_;
  std::shared_ptr<kivo_sdk::hub::SubscriptionHub> hub_;
  PumpThreads* threads_;
  std::shared_ptr<PumpShared> shared_ = std::make_shared<PumpShared>();
  std::mutex stop_m_;
  std::optional<StopSender> stop_;
  std::mutex thread_m_;
  std::thread thread_;
  std::mutex hook_m_;
  std::function<void()> hook_;
};

// True when the calling thread is the pump thread of `shared`.
bool on_pump_thread(const PumpShared* shared) noexcept;

}  // namespace kivo_sdk_c

struct KivoSubscription : kivo_sdk_c::HandleCell<kivo_sdk_c::SubscriptionRecord> {};
