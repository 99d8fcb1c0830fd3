/*
 * Replaces a file by writing the bytes to a temporary file and renaming that over the target. The
 * path is checked before the disk is touched, and a failure becomes an internal error whose text
 * tells which step failed, on which path and why.
 */
#include "kivo_sdk/files/document_files.hpp"

#include <fmt/format.h>

#include "kivo_core/files/atomic_write.hpp"
#include "kivo_core/text/utf8.hpp"
#include "storage_errors.hpp"

namespace kivo_sdk::files {

namespace fs = std::filesystem;

kivo::Result<kivo::Unit, SdkError> write_file_atomically(std::string_view label, const fs::path& path,
                                                         std::string_view bytes) {
  using detail::internal_error;
  using detail::system_error_text;
  // An empty path or a bare root such as "/" names no file inside a directory.
  if (path.empty() || path == path.root_path())
    return kivo::err(internal_error(fmt::format("{} path has no parent: {}", label, path.string())));
  // A trailing slash, as in "logs/", leaves an empty file name and is refused here, as is a name
  // that is not valid UTF-8.
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == ".." || !kivo_core::text::valid_utf8(name.native()))
    return kivo::err(internal_error(fmt::format("{} path has no file name: {}", label, path.string())));
  const fs::path temp = kivo_core::temporary_name(path);
  // Syncing the directory as well makes the rename itself last through a power loss, not just the
  // bytes.
  auto r = kivo_core::replace_file(temp, path, bytes, kivo_core::ReplaceOptions{.sync_directory = true});
  if (r.ok()) return kivo::Unit{};
  const kivo_core::ReplaceFailure& f = r.error();
  const std::string why = system_error_text(f.error);
  switch (f.step) {
    case kivo_core::ReplaceStep::Create:
      return kivo::err(internal_error(fmt::format("failed to create temporary {} {}: {}", label, temp.string(), why)));
    case kivo_core::ReplaceStep::Write:
      return kivo::err(internal_error(fmt::format("failed to write temporary {} {}: {}", label, temp.string(), why)));
    case kivo_core::ReplaceStep::Sync:
    case kivo_core::ReplaceStep::Close:
      return kivo::err(internal_error(fmt::format("failed to sync temporary {} {}: {}", label, temp.string(), why)));
    // A failed rename leaves the switch for the return below, the one message that needs both
    // paths.
    case kivo_core::ReplaceStep::Rename: break;
  }
  return kivo::err(
      internal_error(fmt::format("failed to replace {} {} with {}: {}", label, path.string(), temp.string(), why)));
}

}  // namespace kivo_sdk::files
