/*
 * Runs one background task per glove or second-generation hand that subscribes to the device's
 * error codes and feeds them to a log state. The start function checks the device class and the
 * resource, stops an earlier task of the same serial number and stores the new one in a
 * process-wide map. The task first attaches on a blocking thread, hands over the stored history,
 * and then forwards stream items until it is cancelled or the log state ends it.
 */
#include "kivo_sdk/device/error_code_log_task.hpp"

#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "kivo_client/device_class.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_rt/select.hpp"
#include "kivo_sdk/device/client_requests.hpp"
#include "kivo_sdk/device/kivo_device.hpp"
#include "kivo_sdk/error_codes/error_code_log.hpp"
#include "kivo_sdk/error_codes/error_code_tasks.hpp"
#include "kivo_sdk/tasks/background_task.hpp"

namespace kivo_sdk::device {

namespace {

namespace rt = kivo::rt;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kHmsCodes = "hms_codes";
constexpr std::string_view kHmsHistory = "hms_history";
constexpr std::uint8_t kGloveClass = kivo_client::device_class::kGlove;
constexpr std::uint8_t kHand2Class = kivo_client::device_class::kHandGen2;

// What the attach step gives the task.
// (The stream is held by pointer: the job's result is assigned.)
struct Attached {
  kivo::Result<std::unique_ptr<kivo_client::stream::RawStream>, SdkError> stream;
  // Empty when no history was asked for. A read that failed is kept as an error, so the two cases
  // stay distinct.
  std::optional<kivo::Result<Bytes, SdkError>> history;
  std::string serial;
};

// Turns a receive result into one of three items: a copy of the bytes, a lag with the number of
// skipped messages, or an end that carries the error text. Lag is kept apart so that the log state
// can treat it differently from a lost stream.
error_codes::StreamItem stream_item(kivo::Result<kivo_client::stream::SharedBytes, kivo_client::ClientError> received) {
  if (received.ok()) {
    const auto& payload = *received.value();
    return Bytes(payload.begin(), payload.end());
  }
  if (const auto* lag = received.error().get_if<kivo_client::ClientError::Lagged>())
    return error_codes::StreamLagged{lag->skipped};
  return error_codes::StreamEnded{received.error().to_string()};
}

// Owns its arguments, since it runs on after start_error_code_log has returned. The device
// reference moves into the attach job, so the task does not keep the handle alive while it
// listens.
rt::Task<void> error_code_log_task(std::string alias, std::shared_ptr<const KivoDevice> device,
                                   error_codes::FaultDevice kind, bool has_history, rt::CancellationToken cancel) {
  // The subscription and the history read wait on the device: off the workers.
  auto job = rt::spawn_blocking([device = std::move(device), has_history]() mutable {
    // Subscribes before the history is read, so codes sent during that read arrive on the stream
    // instead of falling between the two.
    Attached a{device->subscribe_raw(kHmsCodes).map([](kivo_client::stream::RawStream s) {
                 return std::make_unique<kivo_client::stream::RawStream>(std::move(s));
               }),
               std::nullopt,
               {}};
    if (has_history) a.history = device->get_raw(kHmsHistory);
    a.serial = device->client()->serial_number();
    // Gives up the handle as soon as the attach work is done, rather than when the job object is
    // destroyed.
    device.reset();
    return a;
  });
  auto wait_job = rt::select_biased(cancel.cancelled(), job);
  auto got = co_await wait_job;
  // Cancelled while attaching: no log state exists yet, so there is nothing to wind up.
  if (got.index() == 0) co_return;
  auto joined = std::get<1>(std::move(got));
  if (!joined.ok()) {
    const auto& e = joined.error();
    KIVO_DEBUG(error_codes::kTarget, "[{}] error-code log task failed to start: {}", alias,
               e.is_cancelled() ? std::string("task was cancelled") : "task panicked: " + e.message);
    co_return;
  }
  Attached attached = std::move(joined).value();

  error_codes::ErrorCodeLogState state(kind, attached.serial, error_codes::process_fault_log_output());
  // The history goes in ahead of the first stream item, and even when the subscription failed. A
  // failed read is passed on as text; without a history the call is left out.
  if (attached.history) {
    if (attached.history->ok()) {
      state.set_history(kivo::Result<Bytes, std::string>(std::move(*attached.history).value()));
    } else {
      state.set_history(kivo::Result<Bytes, std::string>(kivo::err(attached.history->error().to_string())));
    }
  }
  if (!attached.stream.ok()) {
    KIVO_DEBUG(error_codes::kTarget, "[{}] hms_codes subscribe failed, error-code log disabled: {}", alias,
               attached.stream.error());
    co_return;
  }
  kivo_client::stream::RawStream& stream = *attached.stream.value();
  for (;;) {
    // Cancellation is preferred when an item is ready at the same time, so a busy stream cannot
    // delay a stop.
    auto next = rt::select_biased(cancel.cancelled(), stream.recv());
    auto woke = co_await next;
    if (woke.index() == 0) {
      KIVO_DEBUG(error_codes::kTarget, "[{}] error-code log stopped (device removed)", alias);
      co_return;
    }
    // The log state decides whether to go on. A false result ends the task, after a lag or an end
    // as much as after data.
    if (!state.on_item(stream_item(std::get<1>(std::move(woke))))) co_return;
  }
}

// The running task of each serial number.
struct TaskMap {
  std::mutex m;
  std::unordered_map<std::string, tasks::BackgroundTask> tasks;
};

TaskMap& task_map() {
  static auto* const map = new TaskMap;  // outlives every task that may still be stopped at exit
  return *map;
}

// Removes the task from the map and hands it to the caller, so that the shutdown happens without
// the map lock and other devices are not held up.
std::optional<tasks::BackgroundTask> take_task(std::string_view serial_number) {
  auto& map = task_map();
  std::lock_guard l(map.m);
  auto it = map.tasks.find(std::string(serial_number));
  if (it == map.tasks.end()) return std::nullopt;
  std::optional<tasks::BackgroundTask> task(std::move(it->second));
  map.tasks.erase(it);
  return task;
}

}  // namespace

// Does nothing for other device classes or when the device lacks the code stream. An existing task
// is left alone in those cases, because the checks come before the stop.
void start_error_code_log(const std::string& alias, const std::shared_ptr<const KivoDevice>& device) {
  const std::uint8_t device_class = device->device_class();
  if (device_class != kGloveClass && device_class != kHand2Class) return;
  const std::string& sn = device->serial_number();
  if (!device->resource_info(kHmsCodes)) {
    KIVO_DEBUG(error_codes::kTarget, "{} error-code stream not provided by this firmware, skipped", sn);
    return;
  }
  const error_codes::FaultDevice kind =
      device_class == kGloveClass ? error_codes::FaultDevice::Glove : error_codes::FaultDevice::Hand2;
  // The history is read for gloves alone; a hand that lists the same resource still starts without
  // it.
  const bool has_history = kind == error_codes::FaultDevice::Glove && device->resource_info(kHmsHistory).has_value();

  // The old task is told to stop before the new one is spawned, to keep two tasks from logging the
  // same device's codes.
  if (auto previous = take_task(sn)) tasks::BackgroundTask::shutdown(std::move(*previous));
  const auto& client = device->client();
  rt::CancellationToken cancel;
  auto join = spawn_on_runtime(*client, error_code_log_task(alias, device, kind, has_history, cancel));
  tasks::BackgroundTask task(device::device_runtime(*client), alias, cancel, std::move(join), client);
  std::optional<tasks::BackgroundTask> replaced;
  {
    auto& map = task_map();
    std::lock_guard l(map.m);
    // try_emplace leaves its argument untouched when the key exists, so the task can still be
    // moved into the entry below.
    auto [it, inserted] = map.tasks.try_emplace(sn, std::move(task));
    // Another start for this serial number may have stored its task since take_task ran. The later
    // one wins, and the displaced task is shut down outside the lock.
    if (!inserted) {
      replaced.emplace(std::move(it->second));
      it->second = std::move(task);
    }
  }
  if (replaced) tasks::BackgroundTask::shutdown(std::move(*replaced));
}

// A serial number without a task is ignored, so repeated stops do no harm.
void stop_error_code_log(std::string_view serial_number) {
  if (auto task = take_task(serial_number)) tasks::BackgroundTask::shutdown(std::move(*task));
}

}  // namespace kivo_sdk::device
