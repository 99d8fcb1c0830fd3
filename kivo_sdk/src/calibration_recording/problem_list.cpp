/*
 * Collects problem texts without duplicates, under a mutex, beside an atomic flag that marks the
 * recording incomplete. Adding a text by itself leaves that flag alone.
 */
#include "kivo_sdk/calibration_recording/problem_list.hpp"

#include <algorithm>

namespace kivo_sdk::calibration_recording {

void ProblemList::add_to_name_set(std::string text) {
  std::lock_guard l(m_);
  if (std::find(texts_.begin(), texts_.end(), text) != texts_.end()) return;
  texts_.push_back(std::move(text));
}

void ProblemList::record_problem(std::string text) {
  incomplete_.store(true, std::memory_order_release);
  add_to_name_set(std::move(text));
}

void ProblemList::record_once(std::atomic<bool>& once, std::string text) {
  incomplete_.store(true, std::memory_order_release);
  // Later calls with the same flag skip the lock and the search, which matters when every frame
  // fails.
  if (!once.exchange(true)) add_to_name_set(std::move(text));
}

std::vector<std::string> ProblemList::texts() const {
  std::lock_guard l(m_);
  return texts_;
}

}  // namespace kivo_sdk::calibration_recording
