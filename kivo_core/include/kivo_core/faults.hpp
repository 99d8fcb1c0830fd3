// Fault catalogues of the devices: the glove's fault codes, the fault codes of
// the second-generation hand's joint nodes, and the glove's module table.
//
// All three tables are constant data; the lookups are pure, take no locks and
// never allocate. A code must be looked up in the catalogue of the device that
// reported it: some codes exist in both catalogues with different meanings.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kivo_core {

// One entry of a fault catalogue. All texts are constant UTF-8 strings that
// live for the whole program.
struct HmsFaultInfo {
  std::string_view name;          // CamelCase symbol, e.g. "ImuDegraded"
  std::string_view severity;      // "Warning", "Error", "DeferredStop", "ImmediateStop", "Fatal"
  std::string_view clear_policy;  // "AutoClear", "ManualClear", "NonClearable"
  std::string_view desc;          // short English title
  std::string_view cause;         // English description
  std::string_view resolution;    // English instruction
  std::string_view desc_zh;
  std::string_view cause_zh;
  std::string_view resolution_zh;
  std::uint16_t code;
  bool is_test;  // test code, raised only by injection
};

// One module of the glove; a glove fault's component ID is a module ID.
struct GloveModuleInfo {
  std::string_view name;         // e.g. "IMU_PALM"
  std::string_view description;  // e.g. "Palm IMU"
  std::uint8_t id;
};

// The fields of a fault code: severity class (bits 15-12), clear policy
// (bits 11-8) and the running number within that group, whose byte holds two
// decimal digits (0x10 is 10).
struct FaultCodeParts {
  std::uint8_t severity;
  std::uint8_t clear_policy;
  std::uint8_t running_number;
};

constexpr FaultCodeParts split_fault_code(std::uint16_t code) noexcept {
  const auto low = static_cast<std::uint8_t>(code & 0xFF);
  return {static_cast<std::uint8_t>(code >> 12), static_cast<std::uint8_t>((code >> 8) & 0xF),
          static_cast<std::uint8_t>((low >> 4) * 10 + (low & 0xF))};
}

// Name given to a joint fault code that the catalogue does not hold.
inline constexpr std::string_view kUnknownFaultName = "Unknown";

// The glove module with that ID, or nullptr.
const GloveModuleInfo* glove_module_info(std::uint8_t id) noexcept;
// The glove catalogue's entry with that code, or nullptr.
const HmsFaultInfo* glove_fault_info(std::uint16_t code) noexcept;
// The joint catalogue's entry with that code, or nullptr.
const HmsFaultInfo* joint_fault_info(std::uint16_t code) noexcept;
// The joint catalogue's name for that code, or kUnknownFaultName.
std::string_view joint_fault_name(std::uint16_t code) noexcept;

// The whole tables, in table order (modules in ascending ID, faults in
// ascending code).
std::span<const GloveModuleInfo> glove_module_table() noexcept;
std::span<const HmsFaultInfo> glove_fault_catalogue() noexcept;
std::span<const HmsFaultInfo> joint_fault_catalogue() noexcept;

}  // namespace kivo_core
