// One flash-log export per device at a time in this process: an export holds
// its device's guard while it runs, and a second one for the same serial
// number is turned away at once (the device's request echo cannot tell two
// exports of one process apart when they ask for the same chunk).
#pragma once

#include <optional>
#include <string>

namespace kivo_sdk_c::hand2 {

class FlashExportGuard {
 public:
  // The guard of `serial`, or none while another export holds it.
  static std::optional<FlashExportGuard> try_acquire(std::string serial);
  // Whether an export of `serial` holds its guard now.
  static bool held(const std::string& serial);

  FlashExportGuard(FlashExportGuard&& other) noexcept;
  FlashExportGuard& operator=(FlashExportGuard&&) = delete;
  FlashExportGuard(const FlashExportGuard&) = delete;
  ~FlashExportGuard();

 private:
  explicit FlashExportGuard(std::string serial) : serial_(std::move(serial)) {}
  std::optional<std::string> serial_;
};

}  // namespace kivo_sdk_c::hand2
