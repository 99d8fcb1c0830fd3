// Random (version 4) UUIDs for the names of temporary files.
#pragma once

#include <string>

namespace kivo_core {

// 32 lowercase hexadecimal digits, no hyphens.
std::string random_uuid_simple();
// The hyphenated lowercase form: 8-4-4-4-12 digits.
std::string random_uuid_hyphenated();

}  // namespace kivo_core
