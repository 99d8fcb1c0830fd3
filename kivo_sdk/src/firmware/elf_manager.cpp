/*
 * Supplies the ELF file for a serial number and firmware version from a local cache, downloading
 * it when it is not there. ensure_elf gets the cache path from elf_path and returns a hit at once.
 * Otherwise it asks the service for the firmwares of that serial number, picks the entry with the
 * wanted version, fetches its ELF by id and renames the finished file into the cache. Failures
 * come back as ElfError variants that tell the stages apart.
 */
#include "kivo_sdk/firmware/elf_manager.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <system_error>

#include "kivo_core/files/atomic_write.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/log/log_paths.hpp"
#include "kivo_sdk/log_targets.hpp"

#ifndef KIVO_FIRMWARE_SERVICE_URL
#define KIVO_FIRMWARE_SERVICE_URL ""
#endif

namespace kivo_sdk::firmware {

using http::HttpGetOptions;
using http::percent_encode;

namespace {

constexpr std::string_view kTarget = log_target::kElfManagerTarget;

// The request paths start with '/', so a base ending in one would produce "//v1".
std::string without_trailing_slash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

ElfError io_error(const std::filesystem::path& path, std::error_code ec) {
  return ElfError(ElfError::Io{path.string(), ec.message()});
}

// Writes `body` next to `path` under a temporary name, syncs it and renames
// it into place; on any failure the temporary file is removed.
kivo::Result<kivo::Unit, ElfError> write_atomically(const std::filesystem::path& path, const std::string& body) {
  auto r =
      kivo_core::replace_file(kivo_core::temporary_name(path), path, body, kivo_core::ReplaceOptions{.mode = 0644});
  if (!r) return kivo::err(io_error(path, r.error().error));
  return kivo::Unit{};
}

}  // namespace

std::string_view default_firmware_service_url() { return KIVO_FIRMWARE_SERVICE_URL; }

// The length 3 is given because the set contains a NUL, which would end an ordinary C string
// early. A NUL inside a name would likewise cut the path short in a system call.
bool is_single_path_component(std::string_view text) {
  return !text.empty() && text != "." && text != ".." &&
         text.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Stricter than a path component: dots are refused too, so "fw_12-a" passes and "fw.12" does not.
bool is_valid_firmware_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Without a home directory the cache path becomes relative, ".kivo/elf" under the current
// directory.
ElfManager::ElfManager()
    : ElfManager(log::home_directory().value_or(std::filesystem::path()) / ".kivo" / "elf",
                 std::string(default_firmware_service_url())) {}

ElfManager::ElfManager(std::filesystem::path cache_dir, std::string base_url)
    : ElfManager(std::move(cache_dir), std::move(base_url), http::curl_client()) {}

ElfManager::ElfManager(std::filesystem::path cache_dir, std::string base_url, std::shared_ptr<http::HttpClient> client)
    : cache_dir_(std::move(cache_dir)),
      base_url_(without_trailing_slash(std::move(base_url))),
      http_(std::move(client)) {
  // A failure here is not reported; it shows up as an Io error once a download has to be written.
  std::error_code ignored;
  std::filesystem::create_directories(cache_dir_, ignored);
}

std::optional<std::filesystem::path> ElfManager::elf_path(std::string_view sn, std::string_view version) const {
  // Checked before any directory is made, so a serial number such as ".." cannot lead out of the
  // cache.
  if (!is_single_path_component(sn) || !is_single_path_component(version)) return std::nullopt;
  // Serial "A1" and version "2.0" give "A1/gboard-A1-v2.0.elf" under the cache directory.
  const std::string file = "gboard-" + std::string(sn) + "-v" + std::string(version) + ".elf";
  // The two texts are safe alone; their combination must still be one name.
  if (!is_single_path_component(file)) return std::nullopt;
  const std::filesystem::path dir = cache_dir_ / std::string(sn);
  std::error_code ignored;
  // Even a mere lookup creates the directory of the serial number, so a later write finds it in
  // place.
  std::filesystem::create_directories(dir, ignored);
  return dir / file;
}

kivo::Result<std::filesystem::path, ElfError> ElfManager::ensure_elf(std::string_view sn, std::string_view version,
                                                                     const std::atomic<bool>* cancel) const {
  const auto path = elf_path(sn, version);
  if (!path) {
    return kivo::err(ElfError(ElfError::Io{(cache_dir_ / "<invalid>").string(),
                                           fmt::format("firmware key {:?} v{:?} is not a file name", sn, version)}));
  }
  // Only a regular file counts as cached: a FIFO, a device or a directory
  // put there is never handed to the reader, and a download replaces it.
  std::error_code ec;
  // A missing file is simply not regular, so ec needs no check. A hit is returned without any
  // request.
  if (std::filesystem::is_regular_file(std::filesystem::status(*path, ec))) return *path;

  // Tested after the cache, so files already there can be used without a service.
  if (base_url_.empty()) {
    // No service to ask: nothing is requested, and saying "Downloading" would mislead.
    KIVO_DEBUG(kTarget, "No firmware service configured: ELF for {} v{} not downloaded", sn, version);
    return kivo::err(ElfError(ElfError::Network{"no firmware service configured"}));
  }
  KIVO_INFO(kTarget, "Downloading ELF for {} v{}...", sn, version);

  // Both requests share these timeouts, the size limit and the cancel flag, which may be null.
  HttpGetOptions options{kConnectTimeoutSeconds, kRequestTimeoutSeconds, kMaxElfDownload, cancel};
  const auto network_error = [](auto e) { return ElfError(ElfError::Network{std::move(e)}); };
  // Encoding keeps characters such as '&' in the serial number from starting another query
  // parameter.
  const auto query =
      KIVO_TRY(http_->get(base_url_ + "/v1/firmwares?sn=" + percent_encode(sn), options).map_err(network_error));
  if (query.status < 200 || query.status > 299) {
    return kivo::err(ElfError(
        ElfError::NotAvailable{std::string(sn), std::string(version), static_cast<std::uint16_t>(query.status)}));
  }
  // The last argument turns exceptions off; malformed text gives a discarded value instead, tested
  // next.
  const auto json = nlohmann::json::parse(query.body, nullptr, false);
  if (json.is_discarded()) return kivo::err(ElfError(ElfError::Network{"firmware query answer is not JSON"}));

  const auto not_published = [&] { return ElfError(ElfError::NotPublished{std::string(sn), std::string(version)}); };
  if (!json.is_object()) return kivo::err(not_published());
  const auto data = json.find("data");
  if (data == json.end() || !data->is_array()) return kivo::err(not_published());
  // Points into json, which must therefore outlive it.
  const nlohmann::json* chosen = nullptr;
  // The first entry with the exact version text and a string id wins. A matching entry without
  // such an id is passed over, so a later duplicate can still be chosen.
  for (const auto& entry : *data) {
    if (!entry.is_object()) continue;
    const auto v = entry.find("version");
    const auto id = entry.find("id");
    if (v == entry.end() || !v->is_string() || v->get_ref<const std::string&>() != version) continue;
    if (id == entry.end() || !id->is_string()) continue;
    chosen = &entry;
    break;
  }
  if (chosen == nullptr) return kivo::err(not_published());
  const auto has_elf = chosen->find("has_elf");
  // A missing flag, a false one and a non-boolean such as the text "true" all count as having no
  // ELF.
  if (has_elf == chosen->end() || !has_elf->is_boolean() || !has_elf->get<bool>())
    return kivo::err(ElfError(ElfError::NoElf{std::string(sn), std::string(version)}));
  // Cannot throw: the loop chose only an entry whose id is a string.
  const std::string& id = chosen->at("id").get_ref<const std::string&>();
  // The id comes from the service's answer and becomes part of a request path, so one like "../x"
  // is refused.
  if (!is_valid_firmware_id(id)) return kivo::err(not_published());

  const auto download =
      KIVO_TRY(http_->get(base_url_ + "/v1/firmwares/" + percent_encode(id) + "/elf", options).map_err(network_error));
  if (download.status < 200 || download.status > 299)
    return kivo::err(ElfError(ElfError::DownloadFailed{id, static_cast<std::uint16_t>(download.status)}));
  // Catches a cancel that arrives once the body is complete; nothing is cached then.
  if (cancel != nullptr && cancel->load()) return kivo::err(ElfError(ElfError::Network{"cancelled"}));

  // The final name appears only with the whole body behind it, so the cache test of a later call
  // does not accept a partial file.
  KIVO_TRY(write_atomically(*path, download.body));
  KIVO_INFO(kTarget, "ELF downloaded to {}", path->string());
  return *path;
}

}  // namespace kivo_sdk::firmware
