// The firmware ELF manager: supplies the ELF file of a device's firmware, the
// source of the format strings of its deferred-format log. Files are cached
// under "~/.kivo/elf/{sn}/gboard-{sn}-v{version}.elf"; a missing one is looked
// up on the firmware service ("{base}/v1/firmwares?sn={sn}") and downloaded
// ("{base}/v1/firmwares/{id}/elf").
//
// Outside input stays in its place: `sn` and `version` become path components
// only when each is a single safe component, every text put into a URL is
// percent-encoded, a firmware id must match [A-Za-z0-9_-]+, a download is
// capped at 256 MiB, and the file is written under a temporary name and
// renamed, so that a broken download is never cached.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kivo_core/result.hpp"
#include "kivo_sdk/firmware/elf_error.hpp"
#include "kivo_sdk/http/http_client.hpp"

namespace kivo_sdk::firmware {

inline constexpr std::uint64_t kMaxElfDownload = 256u << 20;
inline constexpr long kConnectTimeoutSeconds = 10;
inline constexpr long kRequestTimeoutSeconds = 60;

// The firmware service's origin fixed at build time (empty: no service).
std::string_view default_firmware_service_url();

// Not empty, not "." or "..", no '/', '\\' or NUL.
bool is_single_path_component(std::string_view text);
// [A-Za-z0-9_-]+
bool is_valid_firmware_id(std::string_view id);

class ElfManager {
 public:
  // The cache under the home directory (the current directory without one)
  // and the build-time service URL.
  ElfManager();
  // An explicit cache directory and service origin (a trailing '/' is
  // dropped; empty: no request is ever made). Creates the cache directory,
  // ignoring failure.
  ElfManager(std::filesystem::path cache_dir, std::string base_url);
  // The same over another HTTP client (a fake in the tests).
  ElfManager(std::filesystem::path cache_dir, std::string base_url, std::shared_ptr<http::HttpClient> client);

  const std::filesystem::path& cache_dir() const { return cache_dir_; }
  const std::string& base_url() const { return base_url_; }

  // The cache file of a firmware key, creating the key's directory (failures
  // ignored); nothing when `sn` or `version` is not a single path component.
  std::optional<std::filesystem::path> elf_path(std::string_view sn, std::string_view version) const;

  // The path of the key's ELF file, downloading it first when it is not
  // cached. Blocks for the requests; when `cancel` becomes true the transfer
  // is abandoned (reported as Network) and nothing is written.
  kivo::Result<std::filesystem::path, ElfError> ensure_elf(std::string_view sn, std::string_view version,
                                                           const std::atomic<bool>* cancel = nullptr) const;

 private:
  std::filesystem::path cache_dir_;
  std::string base_url_;
  std::shared_ptr<http::HttpClient> http_;
};

}  // namespace kivo_sdk::firmware
