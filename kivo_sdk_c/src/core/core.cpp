// Core family: start-up, shutdown, version, last error, error-code
// descriptions and byte buffers.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/lifecycle.hpp"
#include "frame/c_str.hpp"
#include "frame/call_frame.hpp"
#include "frame/copy_out.hpp"
#include "frame/last_error.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/error_codes/error_code.hpp"
#include "kivo_sdk/log/sdk_logger.hpp"
#include "kivo_sdk/manager/sdk_manager.hpp"
#include "kivo_sdk/telemetry/state.hpp"
#include "kivo_sdk_c.h"
#include "log_targets.hpp"
#include "records/error_info.hpp"

namespace kivo_sdk_c {

namespace {

// A string literal, so the pointer kivo_version returns stays valid for as long as the library is
// loaded and must not be freed.
constexpr const char* kVersion = "2026.10.26";

// The one-time start, in order: the SDK log file and its writer, then the
// process's SDK manager (which other functions would otherwise create on
// first use).
void start_library(unsigned level) {
  kivo_sdk::sdk_logger::init(level);
  auto telemetry = kivo_sdk::telemetry::TelemetryConfig::defaults();
  telemetry.show_privacy_notice = true;
  kivo_sdk::telemetry::init(std::move(telemetry));
  (void)kivo_sdk::manager::sdk_manager_global();
}

}  // namespace

// The value is unsigned, so only the upper end needs a limit: 0 stays 0 and 9 becomes 5.
unsigned init_log_level(const std::uint32_t* log_level) noexcept {
  return log_level == nullptr ? 3u : std::min<std::uint32_t>(*log_level, 5u);
}

}  // namespace kivo_sdk_c

using namespace kivo_sdk_c;

extern "C" {

int32_t kivo_init(const uint32_t* log_level) noexcept {
  return call_frame("kivo_init", [&]() -> int32_t {
    static std::once_flag once;
    // Only the first completed start counts: later calls return kOk and their log level is
    // ignored. Concurrent callers wait here until the start is done. If it throws, the flag stays
    // unset and the next call tries again.
    std::call_once(once, [&] { start_library(init_log_level(log_level)); });
    return kOk;
  });
}

void kivo_shutdown(void) noexcept {
  call_frame("kivo_shutdown", [] {
    KIVO_INFO(log_target::kSdkC, "kivo_shutdown called");
    (void)kivo_sdk::telemetry::flush_pending(std::chrono::seconds(1));
    // Flushed last, so that log lines written during the telemetry flush, which is given one
    // second, can still be included.
    kivo_sdk::sdk_logger::flush_pending();
  });
}

const char* kivo_version(void) noexcept {
  return call_frame("kivo_version", [] { return kVersion; });
}

const char* kivo_last_error(void) noexcept {
  return call_frame("kivo_last_error", [] { return last_error(); });
}

int32_t kivo_describe_error(const char* code, KivoErrorInfo* out) noexcept {
  return call_frame("kivo_describe_error", [&]() -> int32_t {
    if (auto refused = refuse_null("kivo_describe_error", {{out == nullptr, "NULL out"}})) return *refused;
    // Cleared before the code is even read, so every failure below leaves an empty record and no
    // stale entry.
    std::memset(out, 0, sizeof *out);
    auto text = c_str_arg(code);
    if (!text) return text.error();
    const auto parts = kivo_sdk::error_codes::parse_error_code(*text);
    if (!parts) {
      return fail(kErrInvalidArg, fmt::format("kivo_describe_error: not a full code (expected AA-BB-CCCC): {}", *text));
    }
    // The lookup takes the domain and the code only, so two codes that differ just in their middle
    // pair find the same entry.
    if (const auto* entry = kivo_sdk::error_codes::lookup_error_code(parts->domain, parts->code)) {
      fill_error_info(*entry, *out);
      return kOk;
    }
    // Reached only when the lookup found nothing. Code 0 gets the same status as an unknown code,
    // only with its own message.
    if (parts->code == 0) return fail(kErrNotFound, "kivo_describe_error: no active error (code 0)");
    // The middle pair is printed in decimal and the others in hexadecimal: domain 10, component 10
    // and code 31 give 0A-10-001F.
    return fail(kErrNotFound, fmt::format("kivo_describe_error: unknown code {:02X}-{:02}-{:04X}", parts->domain,
                                          parts->component_id, parts->code));
  });
}

void kivo_buffer_free(uint8_t* data, size_t len) noexcept {
  call_frame("kivo_buffer_free", [&] { free_host_bytes(data, len); });
}

}  // extern "C"
