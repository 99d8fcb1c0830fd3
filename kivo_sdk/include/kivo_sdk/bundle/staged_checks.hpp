// The checks of an extracted bundle: its manifest (kind, version, owner id,
// devices, the tactile contract) and the staged files it names (checksums,
// the bag contract, the contact model and its description), and the bag
// paths of every present run. A bundle that fails any of them is refused as
// a whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_sdk/bundle/manifest.hpp"
#include "kivo_sdk/error/sdk_error.hpp"
#include "kivo_tactile_calibrator/file_io.hpp"

namespace kivo_sdk::bundle {

// A failed bounded read as the messages show it.
std::string describe_read_failure(const kivo_tactile_calibrator::ReadFailure& failure);

// The staged file's bytes once it is a regular file (InvalidData "bundle
// missing {label}: {path}") whose SHA-256 in lowercase hex is exactly
// `expected` (InvalidData "{label} sha256 mismatch: {computed} != {expected}").
// A read failure is Internal "failed to read {path}: {}".
kivo::Result<std::vector<std::uint8_t>, SdkError> check_staged_file(const std::filesystem::path& staged,
                                                                    std::string_view expected, std::string_view label);

// Everything the manifest says, checked against itself and the staged files,
// in this order: kind, version, owner id, devices present, each device's
// names and tactile contract (no checksum before every device has passed),
// the version-3 hand models, then per device its contact model (checksums,
// the model parsed, its description against the files) and its bags
// (checksum, contract, frame count).
kivo::Result<kivo::Unit, SdkError> check_staged_manifest(const BundleManifest& manifest,
                                                         const std::filesystem::path& staging);

// A bag of a run: its staged path and its file name.
using StagedBag = std::pair<std::filesystem::path, std::string>;

// The bags of `device` under devices/{sn}/tactile-runs/{run}/ (bags of other
// runs are passed over); the run must hold a bag per motion step.
kivo::Result<std::vector<StagedBag>, SdkError> check_run_bag_paths(const DeviceManifest& device,
                                                                   const std::filesystem::path& staging,
                                                                   std::string_view run);

// What import publishes must be staged: the present hand models (version 3),
// each present contact model's files, and the bags of every present run.
kivo::Result<kivo::Unit, SdkError> verify_staged_bundle(const BundleManifest& manifest,
                                                        const std::filesystem::path& staging);

}  // namespace kivo_sdk::bundle
