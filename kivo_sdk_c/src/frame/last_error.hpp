// The calling thread's last error: one slot per thread holding the most
// recent failure message as a NUL-terminated string. Only a store changes it;
// success never clears it. Created empty on the thread's first use and freed
// with the thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kivo_sdk_c {

// Stored in place of a message that holds a NUL byte.
inline constexpr std::string_view kNulInMessage = "<error contained NUL>";

// Replaces the calling thread's message with `message` (or, when it contains
// a NUL byte, with kNulInMessage). Should the copy fail for lack of memory,
// the previous message stays.
void set_last_error(std::string message) noexcept;
void set_last_error_str(const char* data, std::size_t len) noexcept;

// The calling thread's message, or nullptr when it has stored none. Valid
// until the next store on this thread or the thread's end.
const char* last_error() noexcept;

}  // namespace kivo_sdk_c
