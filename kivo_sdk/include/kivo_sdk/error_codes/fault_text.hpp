// Texts of device faults for the error-code log: code texts, names, the level
// a fault is reported at, the structured record lines of the error-code log
// file, the readable sentences for the terminal, the still-active summary
// entries and device timestamps. Pure formatting over the fault catalogues,
// the glove module table and the second-generation hand's node names.
//
// A domain byte names the catalogue: 0x11 the glove, 0x01 the
// second-generation hand's joint nodes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo_core/faults.hpp"
#include "kivo_rt/log.hpp"

namespace kivo_core::schemas {
struct HmsErrorHistoryEntry;
}

namespace kivo_sdk::error_codes {

using ::kivo::log::Level;
using LeveledText = std::pair<Level, std::string>;

// "{domain:02X}-{component:02}-{code:04X}": 11-21-2208.
std::string error_code_text(std::uint8_t domain, std::uint8_t component_id, std::uint16_t code);
// "E-{domain:02X}-{ids:02 joined by /}-{code:04X}": E-11-20/21-2208. The ids
// come sorted and without duplicates.
std::string fault_code_text(std::uint8_t domain, std::span<const std::uint8_t> component_ids, std::uint16_t code);
// The catalogue name, or "Unknown".
std::string_view fault_name(std::uint8_t domain, std::uint16_t code);
// Warn for a catalogued "Warning", error for every other severity and for an
// unknown code.
Level fault_log_level(const kivo_core::HmsFaultInfo* info) noexcept;
bool is_test_fault(std::uint8_t domain, std::uint16_t code) noexcept;

// The glove module's name ("EMF_RX_THUMB"), or "MODULE_{id}".
std::string module_name(std::uint8_t id);
// The label of a component in record lines: the glove module name or the
// hand node's short label.
std::string component_label(std::uint8_t domain, std::uint8_t component_id);

// A device timestamp in microseconds: "uptime+{s}.{ms:03}s" below 10^15,
// else RFC 3339 UTC with milliseconds, else "{us}us" when out of range.
std::string format_device_time(std::uint64_t us);

// "{serial} {label} state={state} error={code text}({name}) component_id={id}
// desc=.. cause=.. resolution=.. clear_policy=..", at the fault's level;
// nothing for a test-only code.
std::optional<LeveledText> fault_record_line(std::string_view serial, std::string_view state, std::uint8_t domain,
                                             std::uint8_t component_id, std::uint16_t code);
// "{serial} {label} state=cleared error={code text}({name}) component_id={id}"
// at info; nothing for a test-only code.
std::optional<LeveledText> cleared_record_line(std::string_view serial, std::uint8_t domain, std::uint8_t component_id,
                                               std::uint16_t code);
// A glove history entry's line at info; nothing for a test-only code.
std::optional<LeveledText> history_record_line(std::string_view serial,
                                               const kivo_core::schemas::HmsErrorHistoryEntry& entry);

enum class FaultSentenceKind : std::uint8_t {
  Active = 0,
  Cleared = 1,
  ActiveBeforePowerOff = 2,
  EarlierSinceCleared = 3,
};

struct SentenceGroup {
  std::uint16_t code = 0;
  FaultSentenceKind kind = FaultSentenceKind::Active;
  std::vector<std::uint8_t> component_ids;
};

// One readable sentence per group, in group order.
std::vector<LeveledText> fault_sentences(std::string_view serial, std::uint8_t domain,
                                         std::span<const SentenceGroup> groups);

struct StillActiveGroup {
  std::uint16_t code = 0;
  std::vector<std::uint8_t> component_ids;
};

// "{code text} {name}" per group; lowers `level` to error when a listed fault
// is not a catalogued "Warning".
std::vector<std::string> still_active_entries(std::uint8_t domain, std::span<const StillActiveGroup> groups,
                                              Level& level);

}  // namespace kivo_sdk::error_codes
