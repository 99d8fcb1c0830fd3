// Whether the process records usage telemetry, and the settings it starts
// with. The switches are environment variables read when they are consulted:
// set only for the value "1" or "true" in any letter case, never trimmed.
#pragma once

#include <string>
#include <string_view>

namespace kivo_sdk::telemetry {

// True when the variable `name` holds exactly "1", or "true" in any case.
bool env_flag(const char* name);
// The rule itself, for a value read elsewhere.
bool flag_value_set(std::string_view value);

// KIVO_TELEMETRY_DISABLE: nothing of telemetry starts in this process.
bool disabled();

// The project key, ingestion host and privacy-policy address this build was
// configured with; empty unless the build sets them.
std::string_view built_in_project_key();
std::string_view built_in_ingestion_host();
std::string_view privacy_policy_url();

struct TelemetryConfig {
  std::string project_key;     // empty: nothing is ever uploaded
  std::string ingestion_host;  // https://host[:port], no path
  std::string plat_source = "sdk";
  std::string environment = "production";
  std::string software_version = "2026.10.26";
  bool show_privacy_notice = false;

  // The built-in settings; key and host are empty when KIVO_TELEMETRY_DISABLE
  // or KIVO_TELEMETRY_NO_UPLOAD is set (read now).
  static TelemetryConfig defaults();
};

}  // namespace kivo_sdk::telemetry
