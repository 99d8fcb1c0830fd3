/*
 * Holds the thread-local state that tells which host callbacks are running on this thread.
 * Recordings use one slot, calibration sessions a stack.
 */
#include "frame/callback_markers.hpp"

#include <algorithm>
#include <vector>

namespace kivo_sdk_c {

namespace {
thread_local const void* t_recording_marker = nullptr;
thread_local std::vector<const void*> t_calibration_stack;
}  // namespace

namespace detail {
const void* exchange_recording_marker(const void* id) noexcept { return std::exchange(t_recording_marker, id); }
}  // namespace detail

bool in_recording_callback() noexcept { return t_recording_marker != nullptr; }

// The null test matters because an idle thread's marker is also null and would otherwise match.
bool in_own_recording_callback(const void* id) noexcept { return id != nullptr && t_recording_marker == id; }

void push_calibration_callback(const void* id) { t_calibration_stack.push_back(id); }

void pop_calibration_callback(const void* id) noexcept {
  auto& s = t_calibration_stack;
  const auto it = std::find(s.rbegin(), s.rend(), id);
  // base() of the next reverse iterator is the forward iterator to the found element: popping A
  // from [A, B, A] erases index 2 and leaves [A, B].
  if (it != s.rend()) s.erase(std::next(it).base());
}

bool in_calibration_callback(const void* id) noexcept {
  const auto& s = t_calibration_stack;
  return std::find(s.begin(), s.end(), id) != s.end();
}

}  // namespace kivo_sdk_c
