/*
 * Stores a user's hand model by writing the content to a temporary file and renaming it over the
 * target, so readers do not see a half-written model. The target path also validates the user id,
 * before any directory is created.
 */
#include "kivo_sdk/home/hand_model.hpp"

#include <fmt/format.h>

#include "kivo_core/files/atomic_write.hpp"
#include "kivo_core/files/uuid.hpp"
#include "storage_errors.hpp"

namespace kivo_sdk::home {

namespace fs = std::filesystem;

kivo::Result<fs::path, SdkError> publish_user_hand_model(std::string_view user_id, HandSide side,
                                                         std::string_view content) {
  fs::path target = KIVO_TRY(user_hand_model_file(user_id, side));
  KIVO_TRY(ensure_parent_dir(target));
  // In the target's own directory, so the rename stays within one file system; the random part
  // keeps simultaneous publishers apart.
  const fs::path temp =
      target.parent_path() / fmt::format(".{}.{}.tmp", hand_model_file_name(side), kivo_core::random_uuid_simple());
  auto r = kivo_core::replace_file(temp, target, content);
  if (!r.ok()) {
    const std::string why = detail::system_error_text(r.error().error);
    // Tells a failed rename, where both paths matter, from a failure to write the temporary file.
    if (r.error().step == kivo_core::ReplaceStep::Rename)
      return kivo::err(detail::internal_error(
          fmt::format("failed to publish hand model {} -> {}: {}", temp.string(), target.string(), why)));
    return kivo::err(
        detail::internal_error(fmt::format("failed to write temporary hand model {}: {}", temp.string(), why)));
  }
  return target;
}

}  // namespace kivo_sdk::home
