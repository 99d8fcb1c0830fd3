// The files of a trained contact model in its directory: contact.safetensors
// (the weights), contact.npz (thresholds and input normalisation) and
// contact.json (the commit record: format version, contract, size and
// SHA-256 of the two data files, provenance), with the commit marker
// contact.json.tmp present while a publication is under way or after one
// failed. Publication replaces each file atomically and durably; every
// artifact is read through one bounded reader.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_formats/tensorfile/npz.hpp"
#include "kivo_tactile_calibrator/error.hpp"

namespace kivo_tactile_calibrator {

inline constexpr std::string_view kContactSafetensors = "contact.safetensors";
inline constexpr std::string_view kContactNpz = "contact.npz";
inline constexpr std::string_view kContactJson = "contact.json";
inline constexpr std::string_view kContactMarker = "contact.json.tmp";
inline constexpr std::string_view kMarkerText = "publishing";
inline constexpr std::uint64_t kMaxModelFileBytes = 67'108'864;  // the two data files (64 MiB)
inline constexpr std::uint64_t kMaxContactJsonBytes = 65'536;    // contact.json (64 KiB)
inline constexpr std::uint32_t kContactFormatVersion = 1;
inline constexpr std::uint64_t kContractTaxels = 744;
inline constexpr std::uint64_t kContractStateDim = 40;

struct ContactContract {
  std::uint64_t tactile_pixels = kContractTaxels;
  std::uint64_t state_dim = kContractStateDim;
  bool operator==(const ContactContract&) const = default;
};

// The fingerprint of one data file: lower-case hex SHA-256 and size.
struct FileEntry {
  std::string sha256;
  std::uint64_t bytes = 0;
  bool operator==(const FileEntry&) const = default;
};

struct Provenance {
  std::optional<std::string> device_sn;
  std::optional<std::string> run_id;
  std::optional<std::string> trained_at;
  bool operator==(const Provenance&) const = default;
};

struct ContactInfo {
  std::uint32_t format_version = kContactFormatVersion;
  ContactContract contract;
  std::map<std::string, FileEntry> entries;  // by file name, in byte order
  Provenance provenance;
  bool operator==(const ContactInfo&) const = default;
};

// contact.json's text: two-space indentation, one member per line, no line
// break after the closing brace. Fails (a plain text) for texts that are not
// UTF-8.
kivo::Result<std::string, std::string> serialize_contact_info(const ContactInfo& info);
// Reads contact.json's text strictly: members in any order, unknown ones
// skipped, a repeated one refused; format_version, contract and entries are
// required, provenance may be missing (all null) but not null. Fails with
// the reader's message and position.
kivo::Result<ContactInfo, std::string> parse_contact_info(std::string_view text);

enum class ContactArtifact : std::uint8_t { Safetensors, Npz, Json };

struct ArtifactPath {
  std::filesystem::path path;
  std::uint64_t limit;
};

// The path of an artifact in `dir` and its read limit.
ArtifactPath contact_artifact_path(const std::filesystem::path& dir, ContactArtifact artifact);

// The SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// Replaces `target` with `bytes` through ".{name}.write.{pid}.{n}.tmp" in
// its directory (created exclusively, fsynced, renamed, the directory
// fsynced). A failed temporary is removed.
TactileResult<kivo::Unit> publish_contact_info(const std::filesystem::path& target,
                                               std::span<const std::uint8_t> bytes);

// The bytes of one artifact, read with the checks of read_regular_file
// against `limit`.
TactileResult<std::vector<std::uint8_t>> read_contact_info(const std::filesystem::path& path, std::uint64_t limit);

// The commit record of `dir`: none when there is no contact.json. A newer
// format_version than this build reads is Unsupported; the contract and the
// fingerprints are left to the loader.
TactileResult<std::optional<ContactInfo>> inspect_contact_info(const std::filesystem::path& dir);

// Publishes a complete model into `dir`: the marker, contact.npz,
// contact.safetensors, contact.json with their fingerprints, then the marker
// removed. Stops at the first failure, leaving the marker in place.
TactileResult<kivo::Unit> publish_contact_model(const std::filesystem::path& dir,
                                                std::span<const std::uint8_t> safetensors,
                                                std::span<const std::uint8_t> npz, const Provenance& provenance);

// Appends the array `name` of `shape` to an NPZ archive being written.
kivo::Result<kivo::Unit, std::string> write_npz(kivo_formats::tensorfile::NpzWriter& writer, std::string_view name,
                                                std::span<const std::uint64_t> shape, std::span<const float> values);
kivo::Result<kivo::Unit, std::string> write_npz(kivo_formats::tensorfile::NpzWriter& writer, std::string_view name,
                                                std::span<const std::uint64_t> shape, std::span<const double> values);
kivo::Result<kivo::Unit, std::string> write_npz(kivo_formats::tensorfile::NpzWriter& writer, std::string_view name,
                                                std::span<const std::uint64_t> shape,
                                                std::span<const std::uint8_t> values);

}  // namespace kivo_tactile_calibrator
