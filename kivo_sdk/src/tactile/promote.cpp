#include "kivo_sdk/tactile/promote.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "kivo_core/file_ops.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/bundle/dir_swap.hpp"
#include "kivo_sdk/bundle/model_backup.hpp"
#include "kivo_sdk/bundle/work_dirs.hpp"
#include "kivo_sdk/files/remove_tree.hpp"
#include "kivo_sdk/home/layout.hpp"

namespace kivo_sdk::tactile {
namespace {

namespace fs = std::filesystem;

SdkError internal(std::string text) { return SdkError::Internal{std::move(text)}; }

std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

}  // namespace

bool same_path_components(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

kivo::Result<fs::path, SdkError> promote_model(std::string_view user_id, params::SdkParamStore::Ptr store,
                                               std::string_view sn, const fs::path& staged) {
  const auto files = KIVO_TRY(home::user_contact_model_files(user_id, sn));
  const fs::path canonical = files.dir;
  const fs::path parent = canonical.parent_path();
  const fs::path backup = parent / kBackupDirName;
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return kivo::err(internal(fmt::format("tactile promote: mkdir {}: {}", parent.string(), ec.message())));

  KIVO_TRY(bundle::recover_model_dir(canonical));

  // The new model replaces the old in one exchange of the two names, so a
  // kill at any moment leaves one of them loadable; the old one goes only
  // once the new one is in place. (Where the file system cannot exchange,
  // the old one is moved to the backup name first and put back on failure.)
  const auto swapped = bundle::swap_in_directory(staged, canonical, backup);
  if (!swapped.ok()) {
    const bundle::SwapFailure& f = swapped.error();
    if (f.restore_error) {
      KIVO_ERROR(kPromoteLogTarget,
                 "tactile promote: install failed and restore also failed ({}); prior model preserved at {}",
                 f.restore_error->message(), backup.string());
    }
    if (f.step == bundle::SwapStep::MoveAside) {
      return kivo::err(internal(fmt::format("tactile promote: back up canonical model: {}", f.error.message())));
    }
    return kivo::err(internal(fmt::format("tactile promote: install staged model: {}", f.error.message())));
  }

  if (!store) store = KIVO_TRY(params::SdkParamStore::load_for_current_user(sn, 1));
  const auto value = store->get(kModelDirKey);
  const std::string* text = value ? value->as_string() ? &value->as_string()->get() : nullptr : nullptr;
  if (text != nullptr && !text->empty() && !same_path_components(*text, canonical)) {
    KIVO_WARN(kPromoteLogTarget,
              "tactile install: resetting stale explicit {}={} to empty so the freshly installed model at {} takes "
              "effect (SN default load)",
              kModelDirKey, *text, canonical.string());
    KIVO_TRY(store->set(kModelDirKey, toml::value<std::string>(std::string())));
    KIVO_TRY(store->persist());
  }
  return canonical;
}

}  // namespace kivo_sdk::tactile
