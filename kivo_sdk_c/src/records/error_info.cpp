/*
 * Copies a fault catalogue entry into the C record. Each text goes in whole or not at all, so the
 * host never shows a sentence cut short.
 */
#include "records/error_info.hpp"

#include <cstring>

#include "frame/copy_out.hpp"

namespace kivo_sdk_c {

void fill_error_info(const kivo_core::HmsFaultInfo& entry, KivoErrorInfo& out) noexcept {
  std::memset(&out, 0, sizeof out);
  out.code = entry.code;
  out.is_test = entry.is_test ? 1 : 0;
  copy_str_whole_or_empty(out.name, entry.name);
  copy_str_whole_or_empty(out.severity, entry.severity);
  copy_str_whole_or_empty(out.clear_policy, entry.clear_policy);
  copy_str_whole_or_empty(out.desc, entry.desc);
  copy_str_whole_or_empty(out.cause, entry.cause);
  copy_str_whole_or_empty(out.resolution, entry.resolution);
}

}  // namespace kivo_sdk_c
