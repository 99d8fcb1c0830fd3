// Replacing a directory of user data by a complete new version built beside
// it. Where the file system can, the two names are swapped in one step, so
// that the path names the old or the new directory at every moment, also
// when the process dies; elsewhere the old directory is moved aside, the new
// one renamed into its place, and the old one put back when that rename
// fails. Every call goes through kivo_core::file_ops(), so tests can fail it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

#include "kivo_core/result.hpp"

namespace kivo_sdk::bundle {

enum class SwapStep : std::uint8_t {
  MoveAside,  // the existing directory could not be moved aside
  MoveIn,     // the new one could not be put into place (the old one is back)
};

struct SwapFailure {
  SwapStep step;
  std::error_code error;
  // For MoveIn: the error of putting the old directory back, when that
  // failed too (it is then still at `aside`).
  std::optional<std::error_code> restore_error;
};

// Moves `fresh` to `target`. An existing `target` is swapped with `fresh` (or,
// where the file system cannot swap, first renamed to `aside`) and removed
// with its contents once `fresh` is in place; a failing removal is ignored.
// The parent directory is flushed after a move. On a failure `fresh` is left
// where it was, for the caller to remove.
kivo::Result<kivo::Unit, SwapFailure> swap_in_directory(const std::filesystem::path& fresh,
                                                        const std::filesystem::path& target,
                                                        const std::filesystem::path& aside);

}  // namespace kivo_sdk::bundle
