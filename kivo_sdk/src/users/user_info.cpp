/*
 * Holds the rules for a user's display name, the timestamp format of user records and the built-in
 * default user. display_name_fault says what is wrong with a name, and repaired_display_name turns
 * a stored name into one without those faults.
 */
#include "kivo_sdk/users/user_info.hpp"

#include <time.h>

#include <algorithm>

#include <fmt/format.h>

#include "kivo_core/text/trim.hpp"
#include "kivo_core/text/utf8.hpp"

namespace kivo_sdk::users {

std::optional<std::string> display_name_fault(std::string_view name) {
  if (kivo_core::text::has_control_character(name)) return std::string("contains a control character");
  if (kivo_core::text::code_point_count(name) > kMaxDisplayNameChars)
    return fmt::format("is longer than {} characters", kMaxDisplayNameChars);
  return std::nullopt;
}

std::string repaired_display_name(std::string_view name) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < name.size() && chars < kMaxDisplayNameChars; ++chars) {
    // At least one byte, so that the loop moves on, and never past the end: a length of 3 with 2
    // bytes left becomes 2.
    const std::size_t len = std::max<std::size_t>(
        1, std::min(kivo_core::text::detail::utf8_length(static_cast<unsigned char>(name[i])), name.size() - i));
    const std::string_view one = name.substr(i, len);
    // One character replaces one, so the replacement does not use up more of the character limit.
    out += kivo_core::text::has_control_character(one) ? std::string_view("\xEF\xBF\xBD") : one;
    i += len;
  }
  return out;
}

std::string now_rfc3339() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm {};
  ::gmtime_r(&ts.tv_sec, &tm);
  std::string s = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                              tm.tm_hour, tm.tm_min, tm.tm_sec);
  const long ns = ts.tv_nsec;
  if (ns != 0) {
    // Takes the shortest of three, six or nine digits that loses nothing: 250000000 ns gives
    // ".250", 250000 ns ".000250" and 1500 ns ".000001500". Zero gives no fraction at all.
    if (ns % 1000000 == 0) s += fmt::format(".{:03}", ns / 1000000);
    else if (ns % 1000 == 0) s += fmt::format(".{:06}", ns / 1000);
    else s += fmt::format(".{:09}", ns);
  }
  return s + "+00:00";
}

UserInfo UserInfo::default_user() {
  // Read once, so that created_at and updated_at are equal.
  const std::string now = now_rfc3339();
  return UserInfo{"", "Default", std::nullopt, true, now, now, std::nullopt};
}

}  // namespace kivo_sdk::users
