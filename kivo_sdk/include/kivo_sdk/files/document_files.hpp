// The SDK's own files on disk: the size bounds of the documents it reads, and
// their atomic replacement with the SDK's error messages.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "kivo_core/result.hpp"
#include "kivo_sdk/error/sdk_error.hpp"

namespace kivo_sdk::files {

// The bound of a TOML document the SDK keeps (the user registry, a parameter
// file): far above any real one.
inline constexpr std::size_t kTomlDocumentLimit = std::size_t{4} << 20;
// The bound of a hand model URDF: far above any real one.
inline constexpr std::size_t kUrdfDocumentLimit = std::size_t{64} << 20;

// Replaces `path` through the hidden temporary ".{file name}.{uuid}.tmp" in
// its directory and flushes the directory afterwards. `label` names the kind
// of file in messages ("param file"). Errors: SdkError::Internal.
kivo::Result<kivo::Unit, SdkError> write_file_atomically(std::string_view label, const std::filesystem::path& path,
                                                         std::string_view bytes);

}  // namespace kivo_sdk::files
