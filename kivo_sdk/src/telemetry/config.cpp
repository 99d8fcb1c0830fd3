/*
 * Supplies the telemetry settings that are fixed at build time and the environment flags that can
 * switch them off. defaults() copies the built-in key and host only when neither opt-out flag is
 * set; otherwise both fields stay as TelemetryConfig initialises them.
 */
#include "kivo_sdk/telemetry/config.hpp"

#include <cstdlib>

#ifndef KIVO_TELEMETRY_PROJECT_KEY
#define KIVO_TELEMETRY_PROJECT_KEY ""
#endif
#ifndef KIVO_TELEMETRY_INGESTION_HOST
#define KIVO_TELEMETRY_INGESTION_HOST ""
#endif
#ifndef KIVO_PRIVACY_POLICY_URL
#define KIVO_PRIVACY_POLICY_URL ""
#endif

namespace kivo_sdk::telemetry {

// Accepts just "1" and "true" in any mix of ASCII case. Other spellings such as "yes", or "true"
// with a trailing space, count as not set.
bool flag_value_set(std::string_view value) {
  if (value == "1") return true;
  constexpr std::string_view kTrue = "true";
  if (value.size() != kTrue.size()) return false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kTrue[i]) return false;
  }
  return true;
}

bool env_flag(const char* name) {
  // An unset variable reads as false. The environment is read again on each call, so no earlier
  // answer is remembered.
  const char* value = std::getenv(name);
  return value != nullptr && flag_value_set(value);
}

bool disabled() { return env_flag("KIVO_TELEMETRY_DISABLE"); }

std::string_view built_in_project_key() { return KIVO_TELEMETRY_PROJECT_KEY; }
std::string_view built_in_ingestion_host() { return KIVO_TELEMETRY_INGESTION_HOST; }
std::string_view privacy_policy_url() { return KIVO_PRIVACY_POLICY_URL; }

TelemetryConfig TelemetryConfig::defaults() {
  TelemetryConfig config;
  if (!disabled() && !env_flag("KIVO_TELEMETRY_NO_UPLOAD")) {
    config.project_key = std::string(built_in_project_key());
    config.ingestion_host = std::string(built_in_ingestion_host());
  }
  return config;
}

}  // namespace kivo_sdk::telemetry
