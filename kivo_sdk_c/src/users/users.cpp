// Users family: the SDK's local users and their data bundles, through the
// process's SDK manager.
#include <fmt/format.h>

#include <cstring>
#include <optional>
#include <string>

#include "frame/block_on.hpp"
#include "frame/c_str.hpp"
#include "frame/call_frame.hpp"
#include "kivo_sdk/bundle/preview.hpp"
#include "kivo_sdk/manager/sdk_manager.hpp"
#include "kivo_sdk_c.h"
#include "records/user_records.hpp"

using namespace kivo_sdk_c;
using kivo_sdk::manager::sdk_manager_global;
using kivo_sdk::users::OptionalTextChange;
using kivo_sdk::users::UserInfo;

namespace {

// An optional text argument: NULL is none; bytes that are not UTF-8 fail
// with "invalid UTF-8 in {field}: {}".
kivo::Result<std::optional<std::string>, std::int32_t> optional_text(const char* s, const char* field) {
  // Success with an empty optional, which differs from "": an empty string comes back as a present
  // value of length 0.
  if (s == nullptr) return std::optional<std::string>{};
  const std::string_view text(s, std::strlen(s));
  // The bytes are checked before they are copied into a string, and the field name goes into the
  // message so that a call with several texts tells which one was bad.
  if (const auto bad = kivo_core::text::utf8_error(text))
    return kivo::err(fail(kErrInvalidArg, fmt::format("invalid UTF-8 in {}: {}", field, utf8_error_text(*bad))));
  return std::optional<std::string>(std::string(text));
}

// The user's record into `out`, which is written only when it converts.
std::int32_t hand_over(const kivo::Result<UserInfo, kivo_sdk::SdkError>& user, KivoUserInfo* out) {
  // An SDK error is turned into a C status here, so the callers can pass the manager's result
  // straight in.
  if (!user) return report_sdk_error(user.error());
  // Conversion can fail on its own. Its error is already a status code and is returned as it is,
  // with the caller's record still untouched.
  auto record = make_user_info(*user);
  if (!record) return record.error();
  *out = *record;
  return kOk;
}

// Folds a C text and a flag into one of three changes. The flag is looked at first and wins over a
// text; no flag and no text means keep. A present but empty text is a set, not a clear.
OptionalTextChange text_change(const std::optional<std::string>& text, bool clear) {
  if (clear) return OptionalTextChange::clear();
  if (text) return OptionalTextChange::set(*text);
  return OptionalTextChange::keep();
}

}  // namespace

extern "C" {

int32_t kivo_create_user(const char* display_name, const char* description, const char* external_id,
                         KivoUserInfo* out_user) noexcept {
  return call_frame("kivo_create_user", [&]() -> int32_t {
    if (auto refused = refuse_null("kivo_create_user", {{out_user == nullptr, "NULL out_user"}})) return *refused;
    auto name = c_str_arg(display_name);
    if (!name) return name.error();
    // Unlike the display name, description and external_id may be NULL, which reaches the manager
    // as an absent value.
    auto desc = optional_text(description, "description");
    if (!desc) return desc.error();
    auto ext = optional_text(external_id, "external_id");
    if (!ext) return ext.error();
    // The manager takes the external id before the description, the reverse of this function's own
    // parameters. Both are optional strings, so swapping them would still compile.
    return hand_over(sdk_manager_global()->create_user(*name, *ext, *desc), out_user);
  });
}

int32_t kivo_current_user(KivoUserInfo* out_user) noexcept {
  return call_frame("kivo_current_user", [&]() -> int32_t {
    if (auto refused = refuse_null("kivo_current_user", {{out_user == nullptr, "NULL out_user"}})) return *refused;
    return hand_over(sdk_manager_global()->current_user(), out_user);
  });
}

int32_t kivo_switch_user(const char* user_id, KivoUserInfo* out_user) noexcept {
  return call_frame("kivo_switch_user", [&]() -> int32_t {
    if (auto refused = refuse_null("kivo_switch_user", {{out_user == nullptr, "NULL out_user"}})) return *refused;
    auto id = c_str_arg(user_id);
    if (!id) return id.error();
    // The thread check comes after the argument checks, so a bad id is reported first, and before
    // the manager is asked to switch anything.
    if (auto refused = refuse_on_runtime_thread("kivo_switch_user")) return *refused;
    return hand_over(sdk_manager_global()->switch_user(*id), out_user);
  });
}

int32_t kivo_switch_to_default_user(KivoUserInfo* out_user) noexcept {
  return call_frame("kivo_switch_to_default_user", [&]() -> int32_t {
    if (auto refused = refuse_null("kivo_switch_to_default_user", {{out_user == nullptr, "NULL out_user"}}))
      return *refused;
    // Same refusal as in kivo_switch_user, since both go on to the manager's switch_user.
    if (auto refused = refuse_on_runtime_thread("kivo_switch_to_default_user")) return *refused;
    return hand_over(sdk_manager_global()->switch_user(""), out_user);
  });
}

int32_t kivo_update_user(const char* user_id, const KivoUserUpdate* update, KivoUserInfo* out_user) noexcept {
  return call_frame("kivo_update_user", [&]() -> int32_t {
    if (auto refused = refuse_null("kivo_update_user",
                                   {{out_user == nullptr, "NULL out_user"}, {update == nullptr, "NULL update"}}))
      return *refused;
    auto id = c_str_arg(user_id);
    if (!id) return id.error();
    // Without this check text_change would let the flag win and drop the new text silently:
    // description "x" with clear_description set would end up cleared.
    if (update->clear_description && update->description != nullptr)
      return fail(kErrInvalidArg, "kivo_update_user: description and clear_description are mutually exclusive");
    if (update->clear_external_id && update->external_id != nullptr)
      return fail(kErrInvalidArg, "kivo_update_user: external_id and clear_external_id are mutually exclusive");
    // A NULL display_name passes through as an absent value. There is no clear flag for the name,
    // so it needs no text_change.
    auto name = optional_text(update->display_name, "display_name");
    if (!name) return name.error();
    auto desc = optional_text(update->description, "description");
    if (!desc) return desc.error();
    auto ext = optional_text(update->external_id, "external_id");
    if (!ext) return ext.error();
    // As in create_user, the external id goes before the description. Both arguments have the same
    // type, so the compiler would not catch a swap.
    return hand_over(sdk_manager_global()->update_user(*id, *name, text_change(*ext, update->clear_external_id),
                                                       text_change(*desc, update->clear_description)),
                     out_user);
  });
}

int32_t kivo_delete_user(const char* user_id) noexcept {
  return call_frame("kivo_delete_user", [&]() -> int32_t {
    auto id = c_str_arg(user_id);
    if (!id) return id.error();
    // The user is deleted only when this check lets the call through, so a refused call has
    // changed nothing.
    if (auto refused = refuse_on_runtime_thread("kivo_delete_user")) return *refused;
    if (auto deleted = sdk_manager_global()->delete_user(*id); !deleted) return report_sdk_error(deleted.error());
    return kOk;
  });
}

int32_t kivo_list_users(KivoUserInfo** out_users, size_t* out_count) noexcept {
  return call_frame("kivo_list_users", [&]() -> int32_t {
    if (auto refused =
            refuse_null("kivo_list_users", {{out_users == nullptr || out_count == nullptr, "NULL out parameter"}}))
      return *refused;
    auto users = sdk_manager_global()->list_users();
    if (!users) return report_sdk_error(users.error());
    // The whole array is built before either output is written, so a failed listing leaves both as
    // they were. The caller hands the array and the same count back to kivo_user_info_array_free.
    auto array = make_user_info_array(*users);
    if (!array) return array.error();
    *out_users = *array;
    *out_count = users->size();
    return kOk;
  });
}

void kivo_user_info_free(KivoUserInfo* info) noexcept {
  call_frame("kivo_user_info_free", [&] {
    // Works on the record in place and does not free the record itself, because the calls above
    // fill storage that the caller provides, such as a local variable.
    if (info != nullptr) clear_user_info(*info);
  });
}

void kivo_user_info_array_free(KivoUserInfo* array, size_t count) noexcept {
  call_frame("kivo_user_info_array_free", [&] {
    // A NULL array or a count of 0 is a no-op, so the result of an empty listing can be passed in
    // without a test.
    if (array != nullptr && count != 0) free_user_info_array(array, count);
  });
}

int32_t kivo_user_data_export(const char* user_id, const char* export_path) noexcept {
  return call_frame("kivo_user_data_export", [&]() -> int32_t {
    auto id = c_str_arg(user_id);
    if (!id) return id.error();
    auto path = c_str_arg(export_path);
    if (!path) return path.error();
    if (auto refused = refuse_on_runtime_thread("kivo_user_data_export")) return *refused;
    // The report is used only to tell success from failure; its contents don't reach the C caller.
    auto report = sdk_manager_global()->export_user_data(*id, std::filesystem::path(*path));
    if (!report) return report_sdk_error(report.error());
    return kOk;
  });
}

int32_t kivo_user_data_import(const char* bundle_path) noexcept {
  return call_frame("kivo_user_data_import", [&]() -> int32_t {
    auto path = c_str_arg(bundle_path);
    if (!path) return path.error();
    if (auto refused = refuse_on_runtime_thread("kivo_user_data_import")) return *refused;
    // Import takes no user id, only the bundle's path. As with export, the report itself is
    // dropped.
    auto report = sdk_manager_global()->import_user_data(std::filesystem::path(*path));
    if (!report) return report_sdk_error(report.error());
    return kOk;
  });
}

int32_t kivo_user_data_preview(const char* bundle_path) noexcept {
  return call_frame("kivo_user_data_preview", [&]() -> int32_t {
    auto path = c_str_arg(bundle_path);
    if (!path) return path.error();
    // Goes straight to the bundle code without the SDK manager, and has no runtime-thread check,
    // unlike export and import. Only whether the preview succeeded is returned.
    auto preview = kivo_sdk::bundle::preview_user_data(std::filesystem::path(*path));
    if (!preview) return report_sdk_error(preview.error());
    return kOk;
  });
}

}  // extern "C"
