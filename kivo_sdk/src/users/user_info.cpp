#include "kivo_sdk/users/user_info.hpp"

#include <time.h>

#include <fmt/format.h>

namespace kivo_sdk {

std::string now_rfc3339() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm {};
  ::gmtime_r(&ts.tv_sec, &tm);
  std::string s = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                              tm.tm_hour, tm.tm_min, tm.tm_sec);
  const long ns = ts.tv_nsec;
  if (ns != 0) {
    if (ns % 1000000 == 0) s += fmt::format(".{:03}", ns / 1000000);
    else if (ns % 1000 == 0) s += fmt::format(".{:06}", ns / 1000);
    else s += fmt::format(".{:09}", ns);
  }
  return s + "+00:00";
}

UserInfo UserInfo::default_user() {
  const std::string now = now_rfc3339();
  return UserInfo{"", "Default", std::nullopt, true, now, now, std::nullopt};
}

}  // namespace kivo_sdk
