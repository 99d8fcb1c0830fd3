// Replacing a file so that readers see either the old or the complete new
// content: write a temporary file beside it, flush it to stable storage,
// rename it over the target.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

#include "kivo_core/result.hpp"
#include "kivo_sdk/error/sdk_error.hpp"

namespace kivo_sdk {

// The call of a replacement that failed.
enum class ReplaceStep { Create, Write, Sync, Rename };

struct ReplaceFailure {
  ReplaceStep step;
  std::error_code error;
};

struct ReplaceOptions {
  // Flush the parent directory after the rename (failures ignored).
  bool sync_directory = false;
};

// Creates (or truncates) `temp` with mode 0666 before the umask, writes all of
// `bytes`, fsyncs and closes it, then renames it over `target`. On a failure
// the temporary file is removed (a failing removal is ignored) and the target
// is left as it was.
kivo::Result<kivo::Unit, ReplaceFailure> replace_file(const std::filesystem::path& temp,
                                                      const std::filesystem::path& target, std::string_view bytes,
                                                      ReplaceOptions options = {});

// Replaces `path` through the hidden temporary ".{file name}.{uuid}.tmp" in
// its directory and flushes the directory afterwards. `label` names the kind
// of file in messages ("param file"). Errors: SdkError::Internal.
kivo::Result<kivo::Unit, SdkError> write_file_atomically(std::string_view label, const std::filesystem::path& path,
                                                         std::string_view bytes);

// Flushes a directory's entries to stable storage; failures are ignored.
void sync_directory(const std::filesystem::path& dir);

}  // namespace kivo_sdk
