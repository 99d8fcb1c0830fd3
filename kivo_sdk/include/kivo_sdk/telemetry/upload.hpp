// The upload worker: sends the queue files, oldest first, one batch per file,
// to the analytics service and deletes each file the service accepted. Before
// every pass it keeps the directory under its size limit; with no project key,
// or a client that cannot be configured, that is all it does. A failed send
// keeps the file and ends the pass; the next pass follows a back-off of 5
// seconds that doubles after every failed pass up to 600 seconds.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "kivo_sdk/http/http_client.hpp"
#include "kivo_sdk/telemetry/analytics_client.hpp"
#include "kivo_sdk/telemetry/capture_event.hpp"

namespace kivo_sdk::telemetry::queue {

inline constexpr std::chrono::seconds kPassInterval{2};
inline constexpr std::chrono::seconds kInitialBackoff{5};
inline constexpr std::chrono::seconds kMaxBackoff{600};
inline constexpr const char* kUploadThreadName = "kivo-tel-upload";

// The event as the client sends it. Properties that are not a JSON object
// leave the map empty; a timestamp that is not RFC 3339 with an offset, or
// lies more than 1 second after `now`, leaves none. The UUID comes from the
// record alone (SHA-256 of its four texts, version 8), so a file sent again
// carries the same UUIDs.
analytics::AnalyticsEvent to_analytics_event(const CaptureEvent& record);
analytics::AnalyticsEvent to_analytics_event(const CaptureEvent& record, std::chrono::system_clock::time_point now);

// The UUID of a record, as text.
std::string event_uuid(const CaptureEvent& record);

// The worker's waits. wait() returns false once the worker is to stop.
class UploadWaiter {
 public:
  virtual ~UploadWaiter() = default;
  virtual bool wait(std::chrono::milliseconds duration) = 0;
  // Set when the worker is to stop; ends a request in flight.
  virtual const std::atomic<bool>* cancel_flag() const = 0;
};

// Waits on the steady clock until cancel().
class CancellableWaiter final : public UploadWaiter {
 public:
  bool wait(std::chrono::milliseconds duration) override;
  const std::atomic<bool>* cancel_flag() const override { return &cancelled_; }
  void cancel();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::atomic<bool> cancelled_{false};
};

struct UploadSettings {
  std::string project_key;
  std::string ingestion_host;
  bool key_is_empty = true;
  std::filesystem::path dir;
};

// The task body: runs until the waiter says stop.
void upload_worker(const UploadSettings& settings, std::shared_ptr<http::HttpClient> http, UploadWaiter& waiter);

}  // namespace kivo_sdk::telemetry::queue
