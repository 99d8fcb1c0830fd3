// Turns a model directory into a usable contact model, failing closed: a
// published directory (both data files and the contact.json record naming
// them with their sizes and digests) or a legacy pair (both data files
// carrying the same contact_pair_id) loads; nothing to load is none; every
// other directory is refused with the reason. Nothing here keeps state or
// changes a file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

#include "kivo_tactile_calibrator/contact_artifacts.hpp"
#include "kivo_tactile_calibrator/contact_model.hpp"
#include "kivo_tactile_calibrator/error.hpp"

namespace kivo_tactile_calibrator {

struct ContactModelPaths {
  std::filesystem::path safetensors;
  std::filesystem::path npz;
};

// Where a directory's data files are, once it has passed every check: none
// without a directory, for a relative path (never resolved against the
// working directory) and for a directory without a model.
TactileResult<std::optional<ContactModelPaths>> resolve_contact_model_paths(
    const std::optional<std::filesystem::path>& dir);

// The model of a directory, built from the very bytes that were verified.
// Logs one info line naming contact.safetensors.
TactileResult<std::optional<ContactModel>> load_contact_model_dir(const std::optional<std::filesystem::path>& dir);

// Only the NPZ parameters of a directory (the same checks).
TactileResult<std::optional<ContactNpzParams>> load_contact_npz_params(const std::optional<std::filesystem::path>& dir);

struct ContactModelCheck {
  std::size_t alive_taxels = 0;
  bool loaded = false;
  bool threshold_ok = false;  // some threshold is finite
};

// A freshly trained model's directory loaded in full and checked.
TactileResult<ContactModelCheck> verify_contact_model(const std::optional<std::filesystem::path>& dir);

enum class InfoMatch { Match, FingerprintMismatch, ContractMismatch };

// The record against the data files of `dir`; an error only when a file
// cannot be read.
TactileResult<InfoMatch> verify_contact_info(const ContactInfo& info, const std::filesystem::path& dir);

// True for a regular file, false for none; a link or special file is refused.
TactileResult<bool> artifact_present(const std::filesystem::path& path);

}  // namespace kivo_tactile_calibrator
