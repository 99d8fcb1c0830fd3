// The problems of a calibration run's recording: an ordered list of texts
// without duplicates, and beside it the flag that says the run's full.mcap
// is incomplete. Shared by the recording's worker, its capture tasks and
// the executor.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace kivo_sdk::calibration_recording {

class ProblemList {
 public:
  // Adds the text unless an equal one is there.
  void add_to_name_set(std::string text);
  // Marks full.mcap incomplete, then add_to_name_set.
  void record_problem(std::string text);
  // Marks full.mcap incomplete; adds the text only the first time `once`
  // is set by this call.
  void record_once(std::atomic<bool>& once, std::string text);

  bool is_complete() const noexcept { return !incomplete_.load(std::memory_order_acquire); }
  std::vector<std::string> texts() const;

 private:
  mutable std::mutex m_;
  std::vector<std::string> texts_;
  std::atomic<bool> incomplete_{false};
};

}  // namespace kivo_sdk::calibration_recording
