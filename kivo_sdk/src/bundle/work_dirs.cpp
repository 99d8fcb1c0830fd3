/*
 * Makes and cleans up the hidden directories that stand beside a final directory while it is being
 * replaced. Their names follow one pattern, written by sibling_work_dir and read back by
 * parse_work_name, so the two must change together. remove_abandoned_work_dirs first puts back old
 * versions whose replacement never arrived and then removes the work directories that are no
 * longer held.
 */
#include "kivo_sdk/bundle/work_dirs.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "kivo_core/file_ops.hpp"
#include "kivo_core/files/uuid.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/bundle/export.hpp"
#include "storage_errors.hpp"

namespace kivo_sdk::bundle {

namespace fs = std::filesystem;

namespace {

// The attempts at a fresh name when the new one was taken, or a sweeper
// removed it before it was held.
constexpr int kWorkDirAttempts = 3;

struct WorkName {
  std::string_view name;  // of the directory it replaces
  std::string_view kind;
};

// Accepts exactly 32 lowercase hex digits, so a uuid written with dashes or capitals is refused.
bool is_uuid_text(std::string_view s) {
  if (s.size() != 32) return false;
  for (const char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// ".{name}.{kind}.{uuid}" taken apart, or nothing.
std::optional<WorkName> parse_work_name(std::string_view entry) {
  if (!entry.starts_with('.')) return std::nullopt;
  // Searching from the right lets the directory name itself hold dots: ".a.b.{kind}.{uuid}" splits
  // into the name a.b and its kind. A uuid_dot of 0 means the leading dot is the only one.
  const auto uuid_dot = entry.rfind('.');
  if (uuid_dot == 0 || !is_uuid_text(entry.substr(uuid_dot + 1))) return std::nullopt;
  const std::string_view rest = entry.substr(1, uuid_dot - 1);
  const auto kind_dot = rest.rfind('.');
  if (kind_dot == std::string_view::npos || kind_dot == 0) return std::nullopt;
  const std::string_view kind = rest.substr(kind_dot + 1);
  if (kind != kPartialWorkKind && kind != kOldWorkKind) return std::nullopt;
  return WorkName{rest.substr(0, kind_dot), kind};
}

// The old versions whose directory is gone, renamed back into place.
void restore_orphaned_old_versions(const fs::path& parent) {
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    const auto work = parse_work_name(entry);
    if (!work || work->kind != kOldWorkKind || it->is_symlink(ec) || !it->is_directory(ec)) continue;
    const fs::path target = parent / std::string(work->name);
    // Only ENOENT proves that the place is free. A dangling link counts as there, because lstat
    // does not follow it.
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0 || errno != ENOENT) continue;  // there, or unknown
    if (kivo_core::file_ops().rename(it->path().c_str(), target.c_str()) != 0) continue;
    KIVO_WARN(kBundleLogTarget, "restored {} from {}, left aside by a replacement that ended", target.string(), entry);
  }
}

}  // namespace

fs::path sibling_work_dir(const fs::path& final_dir, std::string_view kind) {
  // filename() is empty for a path that ends in a slash, and parse_work_name refuses an entry with
  // an empty name.
  std::string name = final_dir.filename().string();
  if (name.empty()) name = "dir";
  return final_dir.parent_path() / fmt::format(".{}.{}.{}", name, kind, kivo_core::random_uuid_simple());
}

kivo::Result<files::HeldDir, SdkError> make_partial_work_dir(const fs::path& final_dir) {
  for (int attempt = 1;; ++attempt) {
    const fs::path dir = sibling_work_dir(final_dir, kPartialWorkKind);
    auto held = files::make_held_dir(dir, 0777);
    if (held) return std::move(*held);
    const bool name_lost =
        held.error() == std::errc::no_such_file_or_directory || held.error() == std::errc::file_exists;
    if (!name_lost || attempt == kWorkDirAttempts)
      return kivo::err(
          detail::internal_error(fmt::format("failed to create {}: {}", dir.string(), held.error().message())));
  }
}

std::vector<fs::path> remove_abandoned_work_dirs(const fs::path& parent) {
  // This must come before the removal: an old version is itself a work directory, so the sweep
  // could delete the only copy left.
  restore_orphaned_old_versions(parent);
  auto removed =
      files::remove_unheld_dirs(parent, [](std::string_view name) { return parse_work_name(name).has_value(); });
  for (const fs::path& dir : removed)
    KIVO_INFO(kBundleLogTarget, "removed the work directory {} of a replacement that ended", dir.string());
  return removed;
}

}  // namespace kivo_sdk::bundle
