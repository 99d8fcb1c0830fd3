/*
 * Converts SDK users into C records that own their strings, singly or as an array. make_user_info
 * builds under a guard that frees partial work on any early exit, and make_user_info_array repeats
 * it and frees the finished records if a later user fails. Both ways of failing, a NUL byte and
 * lack of memory, thus leave nothing allocated.
 */
#include "records/user_records.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "frame/call_frame.hpp"
#include "records/host_arrays.hpp"

namespace kivo_sdk_c {

namespace {

// Frees the record's strings unless released.
struct UserInfoGuard {
  // Starts with all pointers NULL, so the destructor can free the record at any stage.
  KivoUserInfo info{};
  bool released = false;
  ~UserInfoGuard() {
    if (!released) clear_user_info(info);
  }
};

// A new C string of a field's text, or nothing for a text holding a NUL byte.
bool copy_field(char*& out, std::string_view text) {
  out = host_c_string(text);
  return out != nullptr;
}

std::int32_t nul_in(const char* field) {
  return fail(kErrInternal, fmt::format("kivo user field '{}' contains NUL byte", field));
}

}  // namespace

kivo::Result<KivoUserInfo, std::int32_t> make_user_info(const kivo_sdk::users::UserInfo& user) {
  UserInfoGuard made;
  KivoUserInfo& r = made.info;
  if (!copy_field(r.user_id, user.user_id)) return kivo::err(nul_in("user_id"));
  if (!copy_field(r.display_name, user.display_name)) return kivo::err(nul_in("display_name"));
  // An absent optional text skips the copy and stays NULL, while an empty one becomes an allocated
  // "".
  if (user.description && !copy_field(r.description, *user.description)) return kivo::err(nul_in("description"));
  if (user.external_id && !copy_field(r.external_id, *user.external_id)) return kivo::err(nul_in("external_id"));
  r.is_default = user.is_default;
  if (!copy_field(r.created_at, user.created_at)) return kivo::err(nul_in("created_at"));
  if (!copy_field(r.updated_at, user.updated_at)) return kivo::err(nul_in("updated_at"));
  // Must come before the return: the result holds copies of the same pointers, and the guard would
  // otherwise free them as it goes out of scope.
  made.released = true;
  return r;
}

void clear_user_info(KivoUserInfo& info) noexcept {
  for (char** field :
       {&info.user_id, &info.display_name, &info.description, &info.external_id, &info.created_at, &info.updated_at}) {
    std::free(*field);
    *field = nullptr;
  }
}

kivo::Result<KivoUserInfo*, std::int32_t> make_user_info_array(const std::vector<kivo_sdk::users::UserInfo>& users) {
  // No users gives the static sentinel, not NULL, which free_user_info_array accepts with count 0.
  KivoUserInfo* array = host_array<KivoUserInfo>(users.size());
  std::size_t made = 0;
  try {
    for (; made < users.size(); ++made) {
      auto record = make_user_info(users[made]);
      if (!record) {
        // `made` counts finished records only. If the third user fails it is 2, so two records are
        // cleared and then the array is freed; the failed user's strings are already gone through
        // its guard.
        free_user_info_array(array, made);
        return kivo::err(record.error());
      }
      // The slot takes over the strings, as `record` does not free them.
      array[made] = *record;
    }
  } catch (...) {
    free_user_info_array(array, made);
    throw;
  }
  return array;
}

// `count` must be the number of users the array was made from, since a smaller one would leave
// strings unfreed.
void free_user_info_array(KivoUserInfo* array, std::size_t count) noexcept {
  if (array == nullptr) return;
  for (std::size_t i = 0; i < count; ++i) clear_user_info(array[i]);
  free_host_array(array);
}

}  // namespace kivo_sdk_c
