// An SDK user as the C record KivoUserInfo.
#pragma once

#include <cstdint>

#include "kivo_sdk/users/user_info.hpp"
#include "kivo_sdk_c/user_info.h"

namespace kivo_sdk_c::records {

// Fills `out` with new C strings of `user`, in the order user_id,
// display_name, description, external_id, created_at, updated_at. A text
// holding a NUL byte stops the conversion: KIVO_ERR_INTERNAL with "kivo user
// field '{}' contains NUL byte" as the last error, every string made so far
// freed and `out` left as it was. Throws std::bad_alloc when memory runs out
// (nothing is leaked).
std::int32_t user_info_to_c(const kivo_sdk::UserInfo& user, KivoUserInfo& out);

// Frees the record's strings and sets them to NULL; a second call does
// nothing.
void free_user_info(KivoUserInfo& info) noexcept;

}  // namespace kivo_sdk_c::records
