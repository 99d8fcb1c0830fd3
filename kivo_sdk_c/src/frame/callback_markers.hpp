// Per-thread markers with which an operation recognises that it is being
// called from inside one of its own host callbacks, so that it can refuse to
// wait for, stop or free itself there.
//
// - Recording marker: the identity (address of the shared state) of the
//   recording whose host callback is running on this thread, or null.
// - Calibration stack: the identities of the calibration sessions whose
//   progress callbacks are running on this thread, innermost last.
#pragma once

#include <utility>

namespace kivo_sdk_c {

namespace detail {
const void* exchange_recording_marker(const void* id) noexcept;
}  // namespace detail

// Runs `call` (a host recording callback) with this thread's recording marker
// set to `id`; the previous marker is back afterwards, also when `call` throws.
template <class F>
decltype(auto) with_recording_callback_marker(const void* id, F&& call) {
  struct Restore {
    const void* saved;
    ~Restore() { detail::exchange_recording_marker(saved); }
  } restore{detail::exchange_recording_marker(id)};
  return std::forward<F>(call)();
}

// True while any recording callback runs on this thread.
bool in_recording_callback() noexcept;
// True while the callback of the recording `id` runs on this thread.
bool in_own_recording_callback(const void* id) noexcept;

void push_calibration_callback(const void* id);
// Removes the innermost entry of `id`; nothing when there is none.
void pop_calibration_callback(const void* id) noexcept;
bool in_calibration_callback(const void* id) noexcept;

// Keeps `id` on this thread's calibration stack for its own lifetime.
class CalibrationCallbackScope {
 public:
  explicit CalibrationCallbackScope(const void* id) : id_(id) { push_calibration_callback(id); }
  ~CalibrationCallbackScope() { pop_calibration_callback(id_); }
  CalibrationCallbackScope(const CalibrationCallbackScope&) = delete;
  CalibrationCallbackScope& operator=(const CalibrationCallbackScope&) = delete;

 private:
  const void* id_;
};

}  // namespace kivo_sdk_c
