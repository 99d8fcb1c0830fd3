// Replacing a directory of user data by a complete new version built beside
// it: the old directory is moved aside, the new one renamed into its place,
// and the old one put back when that rename fails. Renames go through
// kivo_core::file_ops(), so tests can fail them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

#include "kivo_core/result.hpp"

namespace kivo_sdk::bundle {

enum class SwapStep : std::uint8_t {
  MoveAside,  // the existing directory could not be moved aside
  MoveIn,     // the new one could not be renamed into place (the old one is back)
};

struct SwapFailure {
  SwapStep step;
  std::error_code error;
  // For MoveIn: the error of putting the old directory back, when that
  // failed too (it is then still at `aside`).
  std::optional<std::error_code> restore_error;
};

// Moves `fresh` to `target`. When `target` exists it is first renamed to
// `aside`, and removed with its contents once `fresh` is in place (a failing
// removal is ignored). The parent directory is flushed after a move. On a
// failure `fresh` is left where it was, for the caller to remove.
kivo::Result<kivo::Unit, SwapFailure> swap_in_directory(const std::filesystem::path& fresh,
                                                        const std::filesystem::path& target,
                                                        const std::filesystem::path& aside);

}  // namespace kivo_sdk::bundle
