/*
 * Converts an SDK user into a C record that owns its strings. The work is done in a local record
 * driven by a table of fields, and `out` is assigned only at the end, so a failure frees the local
 * strings and leaves `out` alone.
 */
#include "records/user_info.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "frame/call_frame.hpp"
#include "records/host_arrays.hpp"

namespace kivo_sdk_c::records {

std::int32_t user_info_to_c(const kivo_sdk::UserInfo& user, KivoUserInfo& out) {
  KivoUserInfo made{};
  struct Field {
    const char* name;
    const std::optional<std::string> text;
    char** slot;
  };
  // Copying the texts into this table can throw, but `made` owns nothing yet, so it can stay
  // outside the try.
  const Field fields[] = {
      {"user_id", user.user_id, &made.user_id},
      {"display_name", user.display_name, &made.display_name},
      {"description", user.description, &made.description},
      {"external_id", user.external_id, &made.external_id},
      {"created_at", user.created_at, &made.created_at},
      {"updated_at", user.updated_at, &made.updated_at},
  };
  try {
    for (const Field& f : fields) {
      // An absent text leaves its slot NULL, so the host can tell it from an empty one.
      if (!f.text) continue;
      *f.slot = host_c_string(*f.text);
      if (*f.slot == nullptr) {
        free_user_info(made);
        return fail(kErrInternal, fmt::format("kivo user field '{}' contains NUL byte", f.name));
      }
    }
  } catch (...) {
    free_user_info(made);
    throw;
  }
  made.is_default = user.is_default;
  // Ownership of the strings passes to `out`. Strings it held before are not freed, so the caller
  // must release them first.
  out = made;
  return kOk;
}

void free_user_info(KivoUserInfo& info) noexcept {
  for (char** s :
       {&info.user_id, &info.display_name, &info.description, &info.external_id, &info.created_at, &info.updated_at}) {
    std::free(*s);
    *s = nullptr;
  }
}

}  // namespace kivo_sdk_c::records
