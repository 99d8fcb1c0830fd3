/*
 * Holds the process-wide app context and telemetry state, each published once through an atomic
 * pointer, so readers need no lock and see a fully built object or null.
 */
#include "kivo_sdk/telemetry/process_state.hpp"

#include <atomic>
#include <mutex>
#include <utility>

namespace kivo_sdk::telemetry {

namespace {

// Published once, then only read; never freed (emitters may run during exit).
std::atomic<const AppContext*> g_app{nullptr};
std::atomic<const TelemetryState*> g_state{nullptr};
std::mutex g_start_m;

}  // namespace

const AppContext* AppContext::current() { return g_app.load(std::memory_order_acquire); }
const TelemetryState* TelemetryState::current() { return g_state.load(std::memory_order_acquire); }

bool publish_once(AppContext app, const std::function<TelemetryState()>& make_state) {
  std::lock_guard lock(g_start_m);
  // The context is stored before make_state runs, so code called from there can already read it.
  if (AppContext::current() == nullptr) g_app.store(new AppContext(std::move(app)), std::memory_order_release);
  // A second caller waits on the mutex while the first builds the state, then returns false
  // without calling make_state.
  if (TelemetryState::current() != nullptr) return false;
  g_state.store(new TelemetryState(make_state()), std::memory_order_release);
  return true;
}

}  // namespace kivo_sdk::telemetry
