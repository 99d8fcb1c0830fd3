/*
 * Turns a raw hms_codes payload into a reliability report. The frame is decoded, its codes are
 * filtered and put into text, and both go to the mtbf state for that serial and connection number.
 * A report is sent only when that state yields one and reporting is enabled.
 */
#include "kivo_sdk/device_telemetry/mtbf_frames.hpp"

#include "kivo_client/device_class.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/error_codes/error_code.hpp"
#include "kivo_sdk/error_codes/fault_text.hpp"
#include "kivo_sdk/telemetry/device_source.hpp"
#include "kivo_sdk/telemetry/mtbf.hpp"

namespace kivo_sdk::device_telemetry {

// nullopt means the class has no code domain here, and start then runs no fault-code task for it.
std::optional<std::uint8_t> error_code_domain(std::uint8_t device_class) noexcept {
  switch (device_class) {
    case kivo_client::device_class::kGlove: return error_codes::kGloveDomain;
    case kivo_client::device_class::kHandGen2: return error_codes::kHand2JointDomain;
    default: return std::nullopt;
  }
}

std::vector<std::string> reportable_codes(std::uint8_t domain, const kivo_core::schemas::HmsCodesFrame& frame) {
  std::vector<std::string> out;
  for (const auto& c : frame.codes) {
    // Zero entries carry no code and are skipped.
    if (c.code == 0) continue;
    // Only known codes can be filtered out, as warnings or tests. A code missing from the table is
    // still reported.
    if (const auto* info = error_codes::lookup_error_code(domain, c.code);
        info && (info->severity == "Warning" || info->is_test))
      continue;
    out.push_back(error_codes::error_code_text(domain, c.component_id, c.code));
  }
  return out;
}

std::optional<telemetry::MtbfReport> on_hms_codes(std::string_view serial, std::uint64_t n, std::uint8_t domain,
                                                  std::span<const std::uint8_t> payload) {
  auto frame = kivo_core::codec::decode_postcard<kivo_core::schemas::HmsCodesFrame>(payload);
  if (!frame) {
    KIVO_DEBUG(telemetry::kDeviceTarget, "[telemetry] hms_codes 帧解码失败 ({} 字节): {}", payload.size(),
               kivo_core::codec::to_string(frame.error()));
    return std::nullopt;
  }
  const telemetry::mtbf::FrameFacts facts{frame->power_on_total_s, frame->power_on_s, frame->fault_free_sec,
                                          frame->last_fall_s, frame->fault_rising};
  // Applied even when reporting is off, so the state keeps up with the device's frames; only the
  // sending depends on the setting.
  auto report = telemetry::mtbf::apply_frame(serial, n, facts, reportable_codes(domain, *frame));
  if (!report || !telemetry::reporting_enabled()) return std::nullopt;
  telemetry::emit_mtbf_report(*report, serial);
  return report;
}

}  // namespace kivo_sdk::device_telemetry
