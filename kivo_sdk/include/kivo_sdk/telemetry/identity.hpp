// The installation's lasting telemetry identity and the one-time privacy
// notice, both kept in the user's home directory, and the machine's hardware
// model name.
//
//   home/.kivo/sdk/storage.json          {"privacy_notice_shown":true, ...}
//   home/.kivo/telemetry/telemetry_id    a version-4 UUID, no newline
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace kivo_sdk::telemetry::identity {

std::filesystem::path storage_file(const std::filesystem::path& home);
std::filesystem::path telemetry_id_file(const std::filesystem::path& home);

// The notice's text: an empty line, the bold title and its lines.
std::string privacy_notice_text(std::string_view policy_url);

// Writes the notice to `out` unless storage.json records it as shown, then
// records it there (other members kept). A file that holds JSON other than an
// object (or null) is left as it is; a failed write is ignored (the notice
// then comes again next time). True when the notice was written.
bool show_privacy_notice_once(const std::filesystem::path& home, std::ostream& out, std::string_view policy_url);

// The id read from home's telemetry_id (trimmed, at most 4 KiB), or a new one
// stored there. When it can be neither read nor stored, a random id of this
// process alone.
std::string load_or_create_telemetry_id(const std::filesystem::path& home);

// The first of `files` that reads as UTF-8 text that is not blank, trimmed.
std::optional<std::string> hardware_model_from(const std::vector<std::filesystem::path>& files);

// The DMI product name, else board name; looked up once per process.
const std::optional<std::string>& hardware_model();

}  // namespace kivo_sdk::telemetry::identity
