// The files a training run handles in its output directory before it
// publishes: the staged artifacts (written through a temporary and renamed),
// and the backups of the previous model's artifacts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "kivo_core/result.hpp"

namespace kivo_tactile_calibrator {

// Writes `bytes` to `staged` through a temporary beside it whose name is the
// staged name with its last extension replaced by `temp_extension` (an
// existing file of that name is replaced), then renames it. Fails with
// "create {}", "write {}" or "rename {} → {}" and the system error; a failed
// temporary is removed.
kivo::Result<kivo::Unit, std::string> stage_artifact(const std::filesystem::path& staged,
                                                     std::string_view temp_extension,
                                                     std::span<const std::uint8_t> bytes);

// "{name}.bak.{seconds}", or "{name}.bak.{seconds}.{n}" with the first n from
// 1 whose name is free, in `dir`.
std::filesystem::path backup_path(const std::filesystem::path& dir, std::string_view name, std::uint64_t seconds);

// Moves contact.npz, contact.safetensors and contact.json, those present, to
// their backup names. A failed rename is logged as a warning and skipped.
void back_up_artifacts(const std::filesystem::path& dir, std::uint64_t seconds);

// The Unix time in whole seconds, 0 before 1970.
std::uint64_t unix_seconds_now();

}  // namespace kivo_tactile_calibrator
