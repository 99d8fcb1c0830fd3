/*
 * Deletes old dated log files from a directory, keeping the newest ones for each name prefix.
 * clean_log_dir first gathers the matching regular files into one group per prefix, then sorts
 * each group by date and removes what lies beyond the limit. Names without a valid date are left
 * alone, and a file that cannot be removed is just not counted.
 */
#include "kivo_sdk/log/log_cleaner.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <string>
#include <vector>

#include "kivo_core/text/utf8.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/log_targets.hpp"

namespace kivo_sdk::log {

namespace {

constexpr std::string_view kCleanerTarget = log_target::kLogCleanerTarget;

// "%Y-%m-%d" as a comparable day count, or nothing.
std::optional<int> parse_date(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  const auto num = [](std::string_view t) -> std::optional<int> {
    int v = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    return v;
  };
  const auto y = num(s.substr(0, 4));
  const auto m = num(s.substr(5, 2));
  const auto d = num(s.substr(8, 2));
  if (!y || !m || !d) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*m)),
                                        std::chrono::day(static_cast<unsigned>(*d))};
  // Digits alone are not enough: "2024-02-30" gets this far and is refused here.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd).time_since_epoch().count();
}

struct Dated {
  std::filesystem::path path;
  int date;
};

}  // namespace

std::size_t clean_log_dir(const std::filesystem::path& dir, std::initializer_list<std::string_view> prefixes,
                          std::optional<std::size_t> keep) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    KIVO_DEBUG(kCleanerTarget, "Failed to read log directory {}: {}", dir.string(), ec.message());
    return 0;
  }
  std::vector<std::vector<Dated>> groups(prefixes.size());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    const std::string name = it->path().filename().string();
    if (!kivo_core::text::valid_utf8(name)) continue;
    // g ends as the index of the first prefix that fits, so a name fitting two prefixes belongs to
    // the earlier one; prefixes.size() means none fits.
    std::size_t g = 0;
    for (std::string_view p : prefixes) {
      if (std::string_view(name).starts_with(p)) break;
      ++g;
    }
    if (g == prefixes.size()) continue;
    // The date follows the first underscore of the whole name: in "device_2024-05-01.bin" that is
    // index 6, and the ten characters from index 7 are parsed.
    const std::size_t us = name.find('_');
    if (us == std::string::npos || name.size() - us - 1 < 10) continue;
    const auto date = parse_date(std::string_view(name).substr(us + 1, 10));
    if (!date) continue;
    groups[g].push_back({it->path(), *date});
  }
  const std::size_t kept = keep.value_or(kKeptLogFiles);
  std::size_t removed = 0;
  for (auto& group : groups) {
    std::stable_sort(group.begin(), group.end(), [](const Dated& a, const Dated& b) { return a.date > b.date; });
    // With the newest first, indexes from kept onward are the oldest: a limit of 2 and three files
    // removes index 2. A limit of 0 removes the whole group.
    for (std::size_t i = kept; i < group.size(); ++i) {
      std::error_code rm_ec;
      if (fs::remove(group[i].path, rm_ec) && !rm_ec) ++removed;
    }
  }
  return removed;
}

}  // namespace kivo_sdk::log
