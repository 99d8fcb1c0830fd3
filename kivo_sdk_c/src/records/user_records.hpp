// SDK users as the C records the host receives: the users family's and the
// calibration result's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_sdk/users/user_info.hpp"
#include "kivo_sdk_c/user_info.h"

namespace kivo_sdk_c {

// The record of `user`, every text a new C string, or KIVO_ERR_INTERNAL with
// the last error "kivo user field '{}' contains NUL byte" for the first
// field (in record order) that holds one; nothing is left allocated then.
kivo::Result<KivoUserInfo, std::int32_t> make_user_info(const kivo_sdk::users::UserInfo& user);

// Frees the strings of a record and sets them to NULL.
void clear_user_info(KivoUserInfo& info) noexcept;

// The records of `users` as a new array (freed with free_user_info_array),
// or the error of the first user that does not convert, every record made
// before it freed.
kivo::Result<KivoUserInfo*, std::int32_t> make_user_info_array(const std::vector<kivo_sdk::users::UserInfo>& users);

void free_user_info_array(KivoUserInfo* array, std::size_t count) noexcept;

}  // namespace kivo_sdk_c
