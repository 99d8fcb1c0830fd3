/*
 * Keeps the facts that tie telemetry to one user and one machine: whether the privacy notice was
 * shown and a random id, both stored under the home directory, and the model name the kernel
 * reports. The notice and the id follow one pattern: read with a size limit, create the file when
 * it is missing, and leave it alone when it is there but cannot be read. Failures to read or write
 * files are not reported to the caller. They only cost persistence, so the notice appears again or
 * the process goes by an id that no file holds.
 */
#include "kivo_sdk/telemetry/identity.hpp"

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kivo_core/files/read_file.hpp"
#include "kivo_core/files/uuid.hpp"
#include "kivo_core/text/trim.hpp"
#include "kivo_core/text/utf8.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/files/document_files.hpp"
#include "kivo_sdk/log_targets.hpp"

namespace kivo_sdk::telemetry::identity {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIdentityTarget = log_target::kTelemetryIdentityTarget;
constexpr std::size_t kStorageLimit = std::size_t{1} << 20;
constexpr std::size_t kIdLimit = 4096;
constexpr std::size_t kDmiLimit = 4096;

// Only "no such file" counts as missing. Errors such as a denied access or an oversized file must
// not match, because the callers take a missing file as leave to create one.
bool is_missing(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

}  // namespace

fs::path storage_file(const fs::path& home) { return home / ".kivo" / "sdk" / "storage.json"; }
fs::path telemetry_id_file(const fs::path& home) { return home / ".kivo" / "telemetry" / "telemetry_id"; }

std::string privacy_notice_text(std::string_view policy_url) {
  return fmt::format(
      "\n\x1b[1mPrivacy Notice\x1b[0m\n"
      "Kivo SDK collects anonymous usage data to improve the product.\n"
      "No personal or sensitive information is collected.\n"
      "Privacy Policy: {}\n"
      "If your environment has information security requirements, you can disable telemetry (no collection, no "
      "local storage, no upload) for the current process by setting:\n"
      "KIVO_TELEMETRY_DISABLE=1 <your_command>\n",
      policy_url);
}

bool show_privacy_notice_once(const fs::path& home, std::ostream& out, std::string_view policy_url) {
  const fs::path file = storage_file(home);
  nlohmann::json doc = nlohmann::json::object();
  // A file that exists but cannot be read is shown the notice over, never
  // written over.
  bool may_write = true;
  auto text = kivo_core::read_whole_file(file, kStorageLimit);
  if (text) {
    // With exceptions off, malformed text gives a discarded value. The document then stays an
    // empty object and is written as a new one, as it is for null, while a valid array, number or
    // string keeps its file untouched.
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (!parsed.is_discarded()) {
      if (parsed.is_object()) {
        // The parsed object is kept whole, so the other keys in the file survive when it is
        // written back.
        doc = std::move(parsed);
      } else if (!parsed.is_null()) {
        may_write = false;
      }
    }
  } else if (!is_missing(text.error())) {
    may_write = false;
  }
  // Only a boolean true counts as shown: the number 1 or the string "true" brings the notice up
  // again.
  if (auto it = doc.find("privacy_notice_shown"); it != doc.end() && it->is_boolean() && it->get<bool>()) return false;

  // The notice goes out before the flag is stored, so a failed write repeats it at a later start
  // instead of losing it.
  out << privacy_notice_text(policy_url);
  out.flush();
  if (!may_write) return true;
  doc["privacy_notice_shown"] = true;
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (!ec) (void)files::write_file_atomically("storage file", file, doc.dump());
  return true;
}

std::string load_or_create_telemetry_id(const fs::path& home) {
  const fs::path file = telemetry_id_file(home);
  auto text = kivo_core::read_whole_file(file, kIdLimit);
  if (text) {
    // A file that is empty or holds only white space falls through and gets a new id, just like a
    // missing one.
    const std::string_view id = kivo_core::text::trim_ascii_white_space(*text);
    if (!id.empty()) return std::string(id);
  } else if (!is_missing(text.error())) {
    // Something is there that cannot be read (too large, not a file, no
    // access): it is left alone and this process goes by an id of its own.
    KIVO_DEBUG(kIdentityTarget, "Telemetry: failed to read telemetry_id at {}: {}", file.string(),
               text.error().message());
    return kivo_core::random_uuid_hyphenated();
  }

  std::string id = kivo_core::random_uuid_hyphenated();
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) {
    KIVO_DEBUG(kIdentityTarget, "Telemetry: failed to create directory {}: {}", file.parent_path().string(),
               ec.message());
    // Nothing was stored, so this id lasts only as long as the caller keeps it, and the next call
    // makes another.
    return kivo_core::random_uuid_hyphenated();
  }
  if (auto written = files::write_file_atomically("telemetry id", file, id); !written) {
    KIVO_DEBUG(kIdentityTarget, "Telemetry: failed to write telemetry_id to {}: {}", file.string(),
               written.error().to_string());
    return kivo_core::random_uuid_hyphenated();
  }
  return id;
}

// The order of the list is the order of preference. A file that is unreadable, blank or not valid
// UTF-8 is passed over: a blank first file and a second holding "X1\n" give "X1".
std::optional<std::string> hardware_model_from(const std::vector<fs::path>& files) {
  for (const auto& f : files) {
    auto text = kivo_core::read_whole_file(f, kDmiLimit);
    if (!text || !kivo_core::text::valid_utf8(*text)) continue;
    const std::string_view name = kivo_core::text::trim_ascii_white_space(*text);
    if (!name.empty()) return std::string(name);
  }
  return std::nullopt;
}

const std::optional<std::string>& hardware_model() {
  // Never destroyed: events are made by threads that may run while the
  // process's static objects are destroyed.
  static const std::optional<std::string>* const name = new std::optional<std::string>(
      hardware_model_from({"/sys/devices/virtual/dmi/id/product_name", "/sys/devices/virtual/dmi/id/board_name"}));
  return *name;
}

}  // namespace kivo_sdk::telemetry::identity
