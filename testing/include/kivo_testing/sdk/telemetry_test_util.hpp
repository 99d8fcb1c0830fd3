// Shared pieces of the telemetry tests: events of chosen sizes, waiting for a
// condition, and a child process re-running one disabled test of this
// program with its own environment.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kivo_sdk/telemetry/capture_event.hpp"
#include "kivo_sdk/telemetry/store.hpp"
#include "kivo_testing/rerun.hpp"

namespace kivo_sdk::telemetry::testing {

inline CaptureEvent sample_event(int n) {
  return CaptureEvent{"behavior.params_update", "id-" + std::to_string(n), "{\"seq\":" + std::to_string(n) + "}",
                      "2026-01-01T00:00:00+00:00"};
}

inline std::vector<CaptureEvent> sample_events(int from, int count) {
  std::vector<CaptureEvent> out;
  for (int i = from; i < from + count; ++i) out.push_back(sample_event(i));
  return out;
}

// Polls `done` until it holds or `limit` has passed; true when it held.
inline bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // polling the condition
  }
  return true;
}

inline std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path());
  return out;
}

inline std::vector<std::filesystem::path> files_under(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) out.push_back(e.path());
  return out;
}

// The queue files of `dir`, none when it cannot be listed.
inline std::vector<std::filesystem::path> listed(const std::filesystem::path& dir) {
  auto files = store::list_queue_files(dir);
  return files.ok() ? std::move(files).value() : std::vector<std::filesystem::path>{};
}

// Runs the test `name` (a DISABLED_ one) of this program in a child with
// `env` changes; whether the child ran and passed it.
inline ::testing::AssertionResult run_child_test(const std::string& name, const std::vector<std::string>& env) {
  return kivo_testing::ChildRun(name, env).passed();
}

}  // namespace kivo_sdk::telemetry::testing
