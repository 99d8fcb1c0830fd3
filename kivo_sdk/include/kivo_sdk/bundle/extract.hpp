// Extraction of a user-data bundle into its staging directory, treating the
// archive as hostile: only entries under manifest.json, devices/ and user/
// with plain path components; never a link, device or FIFO; each name once;
// files created exclusively (mode 0600) without following a link, in
// directories of mode 0700; and the size limits counted on the bytes
// written, never taken from the archive's headers. No more than the entry
// limit plus one byte of any entry is ever written.
#pragma once

#include <cstdint>
#include <filesystem>

#include "kivo_core/result.hpp"
#include "kivo_sdk/bundle/manifest.hpp"
#include "kivo_sdk/error/sdk_error.hpp"

namespace kivo_sdk::bundle {

// Archives declaring more entries are refused before any is read.
inline constexpr std::uint64_t kMaxBundleEntries = 10'000;

struct ExtractLimits {
  std::uint64_t max_entry_bytes = kMaxEntryBytes;
  std::uint64_t max_total_bytes = kMaxBundleBytes;
  std::uint64_t max_entries = kMaxBundleEntries;
};

// Opens the bundle (PathNotFound "bundle not found: {path}" when it does not
// exist) and writes its entries below `staging`. Errors: InvalidData for
// what the archive holds (unreadable, unsafe, unexpected or repeated names,
// corrupt data, the size limits); Internal for the bundle file that cannot
// be opened and for the staging directory that cannot be written.
kivo::Result<kivo::Unit, SdkError> extract_bundle_entries(const std::filesystem::path& bundle,
                                                          const std::filesystem::path& staging,
                                                          const ExtractLimits& limits = {});

// The whole of what a bundle must pass before it is shown or imported: the
// entries extracted, then staging/manifest.json read and parsed, then every
// check of the manifest and the staged files (check_staged_manifest).
kivo::Result<BundleManifest, SdkError> extract_user_data_bundle(const std::filesystem::path& bundle,
                                                                const std::filesystem::path& staging,
                                                                const ExtractLimits& limits = {});

}  // namespace kivo_sdk::bundle
