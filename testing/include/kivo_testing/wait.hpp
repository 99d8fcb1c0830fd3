// Waiting, from a plain test thread, for something that other threads bring
// about: polls a condition until it holds or a limit passes.
#pragma once

#include <chrono>
#include <thread>

namespace kivo_testing {

// Waits (polling) until `pred` holds; false after `limit`.
template <class P>
bool wait_until(P pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace kivo_testing
