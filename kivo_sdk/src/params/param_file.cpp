/*
 * Reads and writes the TOML parameter file of one user and one device. An empty table and a
 * missing file stand for each other: reading a missing file gives an empty table, and writing an
 * empty table deletes the file. Writing migrates the table first, then stamps a fresh "meta" table
 * and replaces the file atomically. Failures come back as SdkError values.
 */
#include "kivo_sdk/params/param_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>

#include "kivo_core/codec/toml.hpp"
#include "kivo_core/file_ops.hpp"
#include "kivo_core/files/read_file.hpp"
#include "kivo_sdk/files/document_files.hpp"
#include "kivo_sdk/home/layout.hpp"
#include "kivo_sdk/params/migrate.hpp"
#include "kivo_sdk/params/toml_path.hpp"
#include "kivo_sdk/users/user_info.hpp"
#include "storage_errors.hpp"

namespace kivo_sdk::params {

namespace fs = std::filesystem;
using detail::internal_error;
using detail::system_error_text;

kivo::Result<toml::table, SdkError> read_param_file(std::string_view user_id, std::string_view sn) {
  const fs::path path = KIVO_TRY(home::user_params_file(user_id, sn));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // errno is copied at once, since the calls that build the message may overwrite it.
    const int e = errno;
    if (e == ENOENT) return toml::table{};
    // Only a missing file is an empty table: anything else read as empty
    // would be saved over the user's parameters.
    return kivo::err(internal_error(
        fmt::format("failed to read param file {}: {}", path.string(), system_error_text(detail::errno_code(e)))));
  }
  auto text = kivo_core::read_whole_file(path, files::kTomlDocumentLimit);
  if (!text.ok())
    return kivo::err(internal_error(
        fmt::format("failed to read param file {}: {}", path.string(), system_error_text(text.error()))));
  // toml::parse reports bad syntax by throwing; the exception is turned into an error result with
  // its line and column.
  try {
    return toml::parse(*text, path.string());
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return kivo::err(internal_error(fmt::format("failed to parse param file {}: {} at line {}, column {}",
                                                path.string(), e.description(), at.line, at.column)));
  }
}

// Changes the caller's table even when it fails later on: it is migrated, and "meta" may already
// be stamped. A caller that must keep its table on failure passes a copy, as
// SdkParamStore::save_locked does.
kivo::Result<kivo::Unit, SdkError> write_param_file(std::uint8_t device_class, std::string_view sn,
                                                    std::string_view user_id, toml::table& table) {
  (void)migrate_legacy_params(device_class, table);
  // "meta" and empty tables have to be gone before the empty test below, or a table without
  // parameters would still be written as a file.
  table.erase("meta");
  prune_empty_tables(table);
  const fs::path path = KIVO_TRY(home::user_params_file(user_id, sn));

  if (table.empty()) {
    if (kivo_core::file_ops().unlink(path.c_str()) != 0) {
      const int e = errno;
      // A file that is already absent is the wanted result, so ENOENT counts as success.
      if (e != ENOENT)
        return kivo::err(internal_error(fmt::format("failed to remove empty param file {}: {}", path.string(),
                                                    system_error_text(detail::errno_code(e)))));
    }
    return kivo::Unit{};
  }

  KIVO_TRY(home::ensure_parent_dir(path));
  // Added only after the empty test, because the stamp alone would make the table non-empty.
  table.insert_or_assign("meta", toml::table{{"device_sn", std::string(sn)}, {"last_modified", users::now_rfc3339()}});
  std::string text;
  // Serializing can fail in two ways, by an error result or by an exception, and both end as the
  // same kind of error.
  try {
    auto written = kivo_core::codec::toml_document_text(table);
    if (!written) return kivo::err(internal_error(fmt::format("failed to serialize params: {}", written.error())));
    text = std::move(*written) + '\n';
  } catch (const std::exception& e) {
    return kivo::err(internal_error(fmt::format("failed to serialize params: {}", e.what())));
  }
  return files::write_file_atomically("param file", path, text);
}

}  // namespace kivo_sdk::params
