/*
 * Wraps one TopoOptimizer behind a lock so that threads can share a session, and translates the
 * optimizer's errors into SdkError. RetargetSession::create builds the optimizer and returns a
 * shared session; step solves one set of keypoints and reset forwards to the optimizer, both under
 * the same lock.
 */
#include "kivo_sdk/retargeting/retarget_session.hpp"

#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace kivo_sdk::retargeting {
namespace {

namespace re = kivo_retargeting;

// Io carries the system error as its text; a missing file reads as the
// platform's text of ENOENT.
bool is_not_found(const re::RetargetError::Io& io) {
  return io.error == std::make_error_code(std::errc::no_such_file_or_directory).message();
}

}  // namespace

SdkError retarget_error_to_sdk(re::RetargetError error) {
  // The text is built first, because the visit below moves the variant out of the error.
  const std::string message = fmt::format("retargeting: {}", error.to_string());
  return std::visit(
      [&](auto&& e) -> SdkError {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, re::RetargetError::InvalidKeypoints>) {
          return SdkError::AlgorithmError{message};
        } else if constexpr (std::is_same_v<E, re::RetargetError::Io>) {
          // Only a missing file keeps its path; another I/O failure becomes Internal with the full
          // text.
          if (is_not_found(e)) return SdkError::PathNotFound{std::move(e.path)};
          return SdkError::Internal{message};
        } else {
          // An alternative added to the variant later would also land here and read as a
          // configuration error.
          return SdkError::InvalidConfig{message};
        }
      },
      std::move(error).variant());
}

kivo::Result<std::shared_ptr<RetargetSession>, SdkError> RetargetSession::create(std::uint32_t hand_model,
                                                                                 std::uint32_t side) {
  auto optimizer = re::TopoOptimizer::from_builtin(hand_model, side);
  if (!optimizer) return kivo::Err(retarget_error_to_sdk(std::move(optimizer).error()));
  return std::make_shared<RetargetSession>(std::move(optimizer).value());
}

RetargetSession::RetargetSession(re::TopoOptimizer optimizer) : optimizer_(std::move(optimizer)) {}

kivo::Result<std::array<float, 20>, SdkError> RetargetSession::step(const std::array<float, 63>& keypoints) {
  re::KeypointValues wide{};
  // Widening touches only the caller's array, so it is done before the lock is taken.
  for (std::size_t i = 0; i < keypoints.size(); ++i) wide[i] = static_cast<double>(keypoints[i]);
  std::lock_guard guard(lock_);
  auto joints = optimizer_.retarget(wide);
  if (!joints) return kivo::Err(retarget_error_to_sdk(std::move(joints).error()));
  return *joints;
}

void RetargetSession::reset() {
  // Waits for a running step, so a reset cannot fall in the middle of a solve.
  std::lock_guard guard(lock_);
  optimizer_.reset();
}

}  // namespace kivo_sdk::retargeting
