/*
 * Builds the texts used to report device faults, from short code strings to full record lines and
 * terminal sentences. Names, causes and advice come from a lookup by domain and code, and a code
 * that is not found gets fixed fallback wording instead of being dropped. The domain also decides
 * whether a component id is named as a glove module or as a hand node. Functions that build a
 * record line return nothing for test faults, so callers must check the result before writing it.
 * The functions keep no state between calls.
 */
#include "kivo_sdk/error_codes/fault_text.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "kivo_core/schemas/records.hpp"
#include "kivo_sdk/devices/kivo_hand_2/state/node_names.hpp"
#include "kivo_sdk/error_codes/error_code.hpp"

namespace kivo_sdk::error_codes {

namespace {

using kivo_sdk::error_codes::kGloveDomain;

constexpr std::string_view kUnknownName = "Unknown";
constexpr std::string_view kUnknownPolicy = "Unknown";
constexpr std::string_view kUnknownTitle = "Unknown device fault code";
constexpr std::string_view kUnknownCause = "Cause information is unavailable";
constexpr std::string_view kUnknownAction = "Update the SDK, or contact technical support with this code";

const kivo_core::HmsFaultInfo* lookup(std::uint8_t domain, std::uint16_t code) noexcept {
  return error_codes::lookup_error_code(domain, code);
}

// The component in a sentence: the module description or the node's long name.
std::string component_word(std::uint8_t domain, std::uint8_t id) {
  return domain == kGloveDomain ? error_codes::glove_module_display_name(id)
                                : devices::kivo_hand_2::state::node_display_name(id);
}

// Sorting is needed before unique, which removes only neighbouring duplicates. Ids 7, 3, 7 become
// 3, 7, so a component is named once and the text does not depend on arrival order.
std::vector<std::uint8_t> sorted_unique(std::vector<std::uint8_t> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace

// Domain and code are hexadecimal but the component id is decimal: domain 0x05, component 12 and
// code 0x1A give 05-12-001A.
std::string error_code_text(std::uint8_t domain, std::uint8_t component_id, std::uint16_t code) {
  return fmt::format("{:02X}-{:02}-{:04X}", domain, component_id, code);
}

// Several components share one code text: domain 0x05, components 3 and 12 and code 0x1A give
// E-05-03/12-001A. The ids are written in the order given, so callers sort them and remove
// duplicates first.
std::string fault_code_text(std::uint8_t domain, std::span<const std::uint8_t> component_ids, std::uint16_t code) {
  fmt::memory_buffer out;
  fmt::format_to(std::back_inserter(out), "E-{:02X}-", domain);
  for (std::size_t i = 0; i < component_ids.size(); ++i) {
    if (i) out.push_back('/');
    fmt::format_to(std::back_inserter(out), "{:02}", component_ids[i]);
  }
  fmt::format_to(std::back_inserter(out), "-{:04X}", code);
  return fmt::to_string(out);
}

std::string_view fault_name(std::uint8_t domain, std::uint16_t code) {
  const auto* info = lookup(domain, code);
  return info ? info->name : kUnknownName;
}

// Only the exact severity text "Warning" lowers the level. An unknown code, or any other severity,
// is logged as an error so that it is not played down.
Level fault_log_level(const kivo_core::HmsFaultInfo* info) noexcept {
  return info && info->severity == "Warning" ? Level::Warn : Level::Error;
}

// A code that is not found is not a test fault, so it still gets reported.
bool is_test_fault(std::uint8_t domain, std::uint16_t code) noexcept {
  const auto* info = lookup(domain, code);
  return info && info->is_test;
}

// An id without module information still gets a usable label, such as MODULE_200.
std::string module_name(std::uint8_t id) {
  if (const auto* m = kivo_core::glove_module_info(id)) return std::string(m->name);
  return fmt::format("MODULE_{}", id);
}

std::string component_label(std::uint8_t domain, std::uint8_t component_id) {
  return domain == kGloveDomain ? module_name(component_id) : devices::kivo_hand_2::state::node_label(component_id);
}

// A device time can be either time since start or time since the Unix epoch, both in microseconds,
// and the size of the value decides which. 12,345,678 gives uptime+12.345s, while
// 1,000,000,000,000,000 is the first value read as a date and gives 2001-09-09T01:46:40.000Z.
// Fractions are cut to milliseconds, not rounded.
std::string format_device_time(std::uint64_t us) {
  constexpr std::uint64_t kUptimeBelow = 1'000'000'000'000'000ULL;
  if (us < kUptimeBelow) return fmt::format("uptime+{}.{:03}s", us / 1'000'000, (us / 1000) % 1000);
  using namespace std::chrono;
  // A larger value would turn negative in the signed conversion below, so it is printed as a plain
  // number of microseconds.
  if (us <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    const sys_time<microseconds> t{microseconds(static_cast<std::int64_t>(us))};
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    if (ymd.ok() && static_cast<int>(ymd.year()) <= 9999) {
      const hh_mm_ss<microseconds> tod{t - day};
      return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                         static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                         tod.minutes().count(), tod.seconds().count(),
                         duration_cast<milliseconds>(tod.subseconds()).count());
    }
  }
  return fmt::format("{}us", us);
}

// The caller supplies the state word, so the same layout serves faults active now and those active
// before power-off. The level follows the severity found for the code.
std::optional<LeveledText> fault_record_line(std::string_view serial, std::string_view state, std::uint8_t domain,
                                             std::uint8_t component_id, std::uint16_t code) {
  const auto* info = lookup(domain, code);
  if (info && info->is_test) return std::nullopt;
  return LeveledText{
      fault_log_level(info),
      fmt::format("{} {} state={} error={}({}) component_id={} desc={} cause={} resolution={} clear_policy={}", serial,
                  component_label(domain, component_id), state, error_code_text(domain, component_id, code),
                  info ? info->name : kUnknownName, component_id, info ? info->desc : kUnknownTitle,
                  info ? info->cause : kUnknownCause, info ? info->resolution : kUnknownAction,
                  info ? info->clear_policy : kUnknownPolicy)};
}

// Clearing is logged at Info whatever the severity of the fault was.
std::optional<LeveledText> cleared_record_line(std::string_view serial, std::uint8_t domain, std::uint8_t component_id,
                                               std::uint16_t code) {
  if (is_test_fault(domain, code)) return std::nullopt;
  return LeveledText{
      Level::Info,
      fmt::format("{} {} state=cleared error={}({}) component_id={}", serial, component_label(domain, component_id),
                  error_code_text(domain, component_id, code), fault_name(domain, code), component_id)};
}

// Uses the glove domain throughout, as history entries carry no domain of their own. A
// last-cleared time of zero is shown as "none" rather than as an uptime of zero.
std::optional<LeveledText> history_record_line(std::string_view serial,
                                               const kivo_core::schemas::HmsErrorHistoryEntry& e) {
  if (is_test_fault(kGloveDomain, e.code)) return std::nullopt;
  return LeveledText{
      Level::Info,
      fmt::format("{} {} state=history error={}({}) component_id={} active={} count={} first_active={} "
                  "last_active={} last_cleared={}",
                  serial, module_name(e.component_id), error_code_text(kGloveDomain, e.component_id, e.code),
                  fault_name(kGloveDomain, e.code), e.component_id, e.active ? "true" : "false", e.count,
                  format_device_time(e.first_active_us), format_device_time(e.last_active_us),
                  e.last_cleared_us == 0 ? std::string("none") : format_device_time(e.last_cleared_us))};
}

// Gives one sentence per group, in the order of the groups. Test faults are not filtered here, so
// the caller must leave them out while grouping.
std::vector<LeveledText> fault_sentences(std::string_view serial, std::uint8_t domain,
                                         std::span<const SentenceGroup> groups) {
  std::vector<LeveledText> out;
  out.reserve(groups.size());
  for (const SentenceGroup& g : groups) {
    const std::vector<std::uint8_t> ids = sorted_unique(g.component_ids);
    std::string words;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i) words += ", ";
      words += component_word(domain, ids[i]);
    }
    const std::string code_text = fault_code_text(domain, ids, g.code);
    const auto* info = lookup(domain, g.code);
    const std::string_view title = info ? info->desc : kUnknownTitle;
    // The fallback advice has no closing full stop, so one is added; advice from the lookup is
    // used as it stands.
    const std::string action = info ? std::string(info->resolution) : fmt::format("{}.", kUnknownAction);
    switch (g.kind) {
      case FaultSentenceKind::Active:
        // In the format string, doubled braces print one literal brace, so the component names
        // appear inside a pair of braces.
        out.emplace_back(fault_log_level(info),
                         fmt::format("{} {{{}}} {} ({}). {}", serial, words, title, code_text, action));
        break;
      case FaultSentenceKind::Cleared:
        out.emplace_back(Level::Info, fmt::format("{} {{{}}} {} cleared ({}).", serial, words, title, code_text));
        break;
      case FaultSentenceKind::ActiveBeforePowerOff:
        out.emplace_back(fault_log_level(info),
                         fmt::format("{} {{{}}} {} was active before the last power-off ({}). {}", serial, words, title,
                                     code_text, action));
        break;
      case FaultSentenceKind::EarlierSinceCleared:
        out.emplace_back(Level::Info, fmt::format("{} {{{}}} {}, earlier this power cycle and since cleared ({}).",
                                                  serial, words, title, code_text));
        break;
    }
  }
  return out;
}

// Returns one entry per group and reports severity through level, which is only ever raised to
// Error and never lowered. The caller therefore sets the starting level, which stays in place when
// no group is an error.
std::vector<std::string> still_active_entries(std::uint8_t domain, std::span<const StillActiveGroup> groups,
                                              Level& level) {
  std::vector<std::string> out;
  out.reserve(groups.size());
  for (const StillActiveGroup& g : groups) {
    const std::vector<std::uint8_t> ids = sorted_unique(g.component_ids);
    if (fault_log_level(lookup(domain, g.code)) == Level::Error) level = Level::Error;
    out.push_back(fmt::format("{} {}", fault_code_text(domain, ids, g.code), fault_name(domain, g.code)));
  }
  return out;
}

}  // namespace kivo_sdk::error_codes
