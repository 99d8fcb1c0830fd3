/*
 * Publishes a contact model as a set of files in one directory, and reads back the JSON document
 * that describes them. Publishing writes a marker, then the two model files, then the document
 * with their digests and sizes, and last removes the marker, so a marker still present means a
 * publication did not complete. Each file is replaced through a temporary name of its own,
 * followed by a sync of the directory. Reading limits the file size, parses against tables of
 * expected members and refuses a format version above the supported one.
 */
#include "kivo_tactile_calibrator/contact_artifacts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kivo_core/codec/json.hpp"
#include "kivo_core/file_ops.hpp"
#include "kivo_core/files/atomic_write.hpp"
#include "kivo_core/text/utf8.hpp"
#include "kivo_formats/digest/sha256.hpp"
#include "kivo_tactile_calibrator/file_io.hpp"

namespace kivo_tactile_calibrator {

namespace fs = std::filesystem;
using kivo_core::codec::Expect;
using kivo_core::codec::JsonReader;

namespace {

std::string why(const std::error_code& ec) { return ec.message(); }

// --- contact.json writing ---------------------------------------------------

nlohmann::ordered_json text_or_null(const std::optional<std::string>& s) {
  // An absent value is written as null and not left out, so the document shows the key either way;
  // read_optional_text turns the null back into an absent value.
  return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}

// --- contact.json reading ---------------------------------------------------

constexpr Expect kU32{Expect::Kind::Text, "u32", 0};
constexpr Expect kU64{Expect::Kind::Text, "u64", 0};
constexpr Expect kMap{Expect::Kind::Text, "a map", 0};

// Opens an object; anything else (an array among them) is an invalid-type
// error against `e`.
bool begin_object(JsonReader& r, const Expect& e) {
  const int c = r.peek();
  if (c == '{') return r.begin_record(e) == '{';
  if (c == '[') {
    // begin_seq would accept an array, so a number is asked for instead: '[' can't start one, and
    // the reader records the type error. The value is never used.
    std::uint64_t ignored = 0;
    (void)r.read_uint(0, e, ignored);
    return false;
  }
  (void)r.begin_seq(e);
  return false;
}

// One row of a table that drives read_object. The callbacks capture their destinations by
// reference, so a table must not outlive the function that builds it. When a member that is not
// required is absent, its destination keeps the value it had.
struct Member {
  std::string_view key;
  bool required;
  std::function<bool()> read;
};

// The members of an object in any order: unknown keys skipped, a repeated
// key refused, a missing required member refused.
bool read_object(JsonReader& r, std::string_view name, std::span<const Member> members) {
  if (!begin_object(r, Expect{Expect::Kind::Struct, name, 0})) return false;
  // Runs parallel to members: seen[i] belongs to members[i].
  std::vector<bool> seen(members.size());
  bool ok = kivo_core::codec::read_object_members(r, [&](std::string_view key) {
    std::size_t i = 0;
    while (i < members.size() && key != members[i].key) ++i;
    // Tested before the value is read, so a repeated key can't overwrite the first value. Keys
    // outside the table aren't tracked, and repeats of them are skipped like any other unknown
    // key.
    if (i < members.size() && seen[i]) return r.fail_duplicate_field(members[i].key);
    if (!r.colon()) return false;
    // i equal to the table's size means that the search found no match.
    if (i == members.size()) return r.skip_value();
    seen[i] = true;
    return members[i].read();
  });
  // Runs only if all the members present were read without error, and reports the first missing
  // one in table order, not in document order.
  for (std::size_t i = 0; ok && i < members.size(); ++i) {
    if (!seen[i] && members[i].required) ok = r.fail_missing_field(members[i].key);
  }
  return r.end_object(ok);
}

// The destination ends up empty for null and engaged for a string; emplace creates the string that
// the reader then fills.
bool read_optional_text(JsonReader& r, std::optional<std::string>& out) {
  bool is_null = false;
  if (!r.read_null(is_null)) return false;
  if (is_null) {
    out.reset();
    return true;
  }
  return r.read_string(out.emplace());
}

bool read_contract(JsonReader& r, ContactContract& c) {
  const Member m[] = {{"tactile_pixels", true, [&] { return r.read_uint(UINT64_MAX, kU64, c.tactile_pixels); }},
                      {"state_dim", true, [&] { return r.read_uint(UINT64_MAX, kU64, c.state_dim); }}};
  return read_object(r, "ContactContract", m);
}

bool read_entry(JsonReader& r, FileEntry& e) {
  const Member m[] = {{"sha256", true, [&] { return r.read_string(e.sha256); }},
                      {"bytes", true, [&] { return r.read_uint(UINT64_MAX, kU64, e.bytes); }}};
  return read_object(r, "FileEntry", m);
}

// Here the keys are file names and not a fixed set, so there is no member table, and the map
// itself shows whether a name has occurred before.
bool read_entries(JsonReader& r, std::map<std::string, FileEntry>& out) {
  if (!begin_object(r, kMap)) return false;
  const bool ok = kivo_core::codec::read_object_members(r, [&](std::string_view key) {
    std::string name(key);
    if (out.contains(name)) return r.fail_duplicate_field(name);
    if (!r.colon()) return false;
    // Creates the entry before its value is parsed. If that fails, the half-filled map is dropped
    // along with the whole result in parse_contact_info.
    return read_entry(r, out[name]);
  });
  return r.end_object(ok);
}

bool read_provenance(JsonReader& r, Provenance& p) {
  const Member m[] = {{"device_sn", false, [&] { return read_optional_text(r, p.device_sn); }},
                      {"run_id", false, [&] { return read_optional_text(r, p.run_id); }},
                      {"trained_at", false, [&] { return read_optional_text(r, p.trained_at); }}};
  return read_object(r, "Provenance", m);
}

bool read_info(JsonReader& r, ContactInfo& info) {
  // read_uint fills a 64-bit value. The UINT32_MAX bound given below means that the later cast to
  // 32 bits loses nothing.
  std::uint64_t version = 0;
  const Member m[] = {{"format_version", true, [&] { return r.read_uint(UINT32_MAX, kU32, version); }},
                      {"contract", true, [&] { return read_contract(r, info.contract); }},
                      {"entries", true, [&] { return read_entries(r, info.entries); }},
                      {"provenance", false, [&] { return read_provenance(r, info.provenance); }}};
  // A document without provenance is accepted, and its three values then stay absent.
  const bool ok = read_object(r, "ContactInfo", m);
  info.format_version = static_cast<std::uint32_t>(version);
  return ok;
}

// Distinct temporary names within the process.
std::atomic<std::uint64_t> g_publication{0};

}  // namespace

// ordered_json keeps the order of insertion and the entries come sorted from a std::map, so equal
// infos give identical text.
kivo::Result<std::string, std::string> serialize_contact_info(const ContactInfo& info) {
  nlohmann::ordered_json doc;
  doc["format_version"] = info.format_version;
  doc["contract"]["tactile_pixels"] = info.contract.tactile_pixels;
  doc["contract"]["state_dim"] = info.contract.state_dim;
  // Made an object explicitly: left untouched, an empty set of entries would be written as null,
  // which read_entries refuses.
  nlohmann::ordered_json entries = nlohmann::ordered_json::object();
  for (const auto& [name, entry] : info.entries) {
    entries[name]["sha256"] = entry.sha256;
    entries[name]["bytes"] = entry.bytes;
  }
  doc["entries"] = std::move(entries);
  doc["provenance"]["device_sn"] = text_or_null(info.provenance.device_sn);
  doc["provenance"]["run_id"] = text_or_null(info.provenance.run_id);
  doc["provenance"]["trained_at"] = text_or_null(info.provenance.trained_at);
  // dump throws when a string is not valid UTF-8, for instance in a provenance value; callers get
  // that as an error text.
  try {
    return doc.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return kivo::err(std::string(e.what()));
  }
}

kivo::Result<ContactInfo, std::string> parse_contact_info(std::string_view text) {
  JsonReader r(text);
  ContactInfo info;
  if (!read_info(r, info) || !r.finish()) return kivo::err(r.take_error().text());
  return info;
}

// Pairs each path with its own size limit, so that a reader can't combine one artifact with the
// limit of another.
ArtifactPath contact_artifact_path(const fs::path& dir, ContactArtifact artifact) {
  switch (artifact) {
    case ContactArtifact::Safetensors: return {dir / kContactSafetensors, kMaxModelFileBytes};
    case ContactArtifact::Npz: return {dir / kContactNpz, kMaxModelFileBytes};
    // Leaves the switch so that the return below also covers a value outside the enumerators.
    case ContactArtifact::Json: break;
  }
  return {dir / kContactJson, kMaxContactJsonBytes};
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return kivo_formats::digest::sha256_hex(bytes); }

// Serves for every file of the set, the marker and both model files included, although its
// messages all begin with contact_info.
TactileResult<kivo::Unit> publish_contact_info(const fs::path& target, std::span<const std::uint8_t> bytes) {
  const fs::path name = target.filename();
  // A path ending in a slash has an empty file name and is refused here, as is the root itself.
  if (target.empty() || name.empty() || target == target.root_path())
    return model_parse_error(fmt::format("contact_info: {} has no parent", target.string()));
  if (!kivo_core::text::valid_utf8(name.native()))
    return model_parse_error(fmt::format("contact_info: invalid file name {}", target.string()));
  const fs::path parent = target.parent_path();
  // The leading dot and suffix set the temporary apart from the target. For "a.json" in process
  // 4242, the first publication uses ".a.json.write.4242.0.tmp". The process id separates
  // processes and the counter separates threads; relaxed order is enough because only distinct
  // numbers matter.
  const fs::path temp = parent / fmt::format(".{}.write.{}.{}.tmp", name.string(), ::getpid(),
                                             g_publication.fetch_add(1, std::memory_order_relaxed));
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto r = kivo_core::replace_file(temp, target, text); !r) {
    const std::string why_not = why(r.error().error);
    switch (r.error().step) {
      case kivo_core::ReplaceStep::Create:
        return model_parse_error(fmt::format("contact_info: create {}: {}", temp.string(), why_not));
      case kivo_core::ReplaceStep::Write:
        return model_parse_error(fmt::format("contact_info: write {}: {}", temp.string(), why_not));
      case kivo_core::ReplaceStep::Sync:
      case kivo_core::ReplaceStep::Close:
        // A failing close may report a lost write-back.
        return model_parse_error(fmt::format("contact_info: sync {}: {}", temp.string(), why_not));
      case kivo_core::ReplaceStep::Rename: break;
    }
    return model_parse_error(fmt::format("contact_info: rename {} -> {}: {}", temp.string(), target.string(), why_not));
  }
  // Syncing the directory makes the rename itself last through a power loss. By now the target
  // already has its new content, so an error from here does not mean that the old file is still
  // there.
  if (const std::error_code ec = kivo_core::sync_directory(parent.empty() ? fs::path(".") : parent))
    return model_parse_error(fmt::format("contact_info: sync directory {}: {}", parent.string(), why(ec)));
  return kivo::Unit{};
}

// Gives each step at which a read can fail its own message. The limit comes from the caller,
// normally out of the ArtifactPath that also supplied the path.
TactileResult<std::vector<std::uint8_t>> read_contact_info(const fs::path& path, std::uint64_t limit) {
  auto bytes = read_regular_file(path, limit);
  if (bytes) return std::move(*bytes);
  const ReadFailure& f = bytes.error();
  const std::string p = path.string();
  switch (f.step) {
    case ReadStep::Inspect: return model_parse_error(fmt::format("contact_info: inspect {}: {}", p, why(f.error)));
    case ReadStep::NotRegular:
      return model_parse_error(
          fmt::format("contact_info: {} must be a regular file (symlinks and special files are rejected)", p));
    case ReadStep::TooLarge:
      return model_parse_error(fmt::format("contact_info: {} is {} bytes, above {}-byte limit", p, f.size, limit));
    case ReadStep::Open: return model_parse_error(fmt::format("contact_info: open {}: {}", p, why(f.error)));
    case ReadStep::Stat: return model_parse_error(fmt::format("contact_info: stat {}: {}", p, why(f.error)));
    case ReadStep::ChangedType:
    // What was opened no longer matches what was seen when the path was first examined.
    case ReadStep::ChangedSize:
      return model_parse_error(fmt::format("contact_info: {} changed to an unsafe file while opening", p));
    case ReadStep::Read: return model_parse_error(fmt::format("contact_info: read {}: {}", p, why(f.error)));
    case ReadStep::Grew: break;
  }
  return model_parse_error(fmt::format("contact_info: {} grew above {}-byte limit while reading", p, limit));
}

// Has three outcomes: an empty optional when there is no document, the parsed info, or an error
// for a document that is present but can't be used.
TactileResult<std::optional<ContactInfo>> inspect_contact_info(const fs::path& dir) {
  const ArtifactPath json = contact_artifact_path(dir, ContactArtifact::Json);
  struct stat st {};
  // Tells a missing file apart from an unreadable one before any read is tried. A dangling link
  // does exist for lstat, so it goes on to read_contact_info, which refuses links.
  if (::lstat(json.path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<ContactInfo>{};
    return model_parse_error(fmt::format("contact_info: inspect {}: {}", json.path.string(), why(last_system_error())));
  }
  auto bytes = KIVO_TRY(read_contact_info(json.path, json.limit));
  auto info = parse_contact_info(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!info) return model_parse_error(fmt::format("contact_info: parse {}: {}", json.path.string(), info.error()));
  // Equal and lower versions pass. The test comes after parsing, so a newer document that lacks a
  // member required here is reported as a parse error instead.
  if (info->format_version > kContactFormatVersion)
    return kivo::Err{TactileCalibratorError{TactileCalibratorError::Unsupported{
        fmt::format("contact_info: {} declares format_version {} > supported {}", json.path.string(),
                    info->format_version, kContactFormatVersion)}}};
  return std::optional<ContactInfo>{std::move(*info)};
}

// The order of the steps is the protocol. Every early return after the marker is written leaves it
// in place, which shows that the files may not belong together.
TactileResult<kivo::Unit> publish_contact_model(const fs::path& dir, std::span<const std::uint8_t> safetensors,
                                                std::span<const std::uint8_t> npz, const Provenance& provenance) {
  std::error_code ec;
  // An existing directory is not an error, so a model can be published over an earlier one.
  fs::create_directories(dir, ec);
  if (ec) return model_parse_error(fmt::format("contact_info: mkdir {}: {}", dir.string(), why(ec)));
  const auto marker = reinterpret_cast<const std::uint8_t*>(kMarkerText.data());
  KIVO_TRY(publish_contact_info(dir / kContactMarker, std::span(marker, kMarkerText.size())));
  KIVO_TRY(publish_contact_info(dir / kContactNpz, npz));
  KIVO_TRY(publish_contact_info(dir / kContactSafetensors, safetensors));
  // format_version and contract aren't set here and go out with the defaults of ContactInfo.
  ContactInfo info;
  // Digest and size are taken from the bytes passed in, not read back from disk.
  info.entries.emplace(std::string(kContactSafetensors), FileEntry{sha256_hex(safetensors), safetensors.size()});
  info.entries.emplace(std::string(kContactNpz), FileEntry{sha256_hex(npz), npz.size()});
  info.provenance = provenance;
  auto doc = serialize_contact_info(info);
  if (!doc) return model_parse_error(fmt::format("contact_info: serialize: {}", doc.error()));
  const auto* text = reinterpret_cast<const std::uint8_t*>(doc->data());
  // Comes after both model files, so the document never names content that has not yet been put in
  // place.
  KIVO_TRY(publish_contact_info(dir / kContactJson, std::span(text, doc->size())));
  // If this fails, the new files are all there but the call still reports an error; publishing
  // again goes through every step anew.
  if (kivo_core::file_ops().unlink((dir / kContactMarker).c_str()) != 0)
    return model_parse_error(fmt::format("contact_info: remove publish sentinel: {}", why(last_system_error())));
  return kivo::Unit{};
}

namespace {

// The four writer calls have to come in this order, and the first failure stops them. Only the
// array is finished here, the archive being left to the caller. F and dtype must describe the same
// element type, which the overloads below see to.
template <class F>
kivo::Result<kivo::Unit, std::string> write_npz_values(kivo_formats::tensorfile::NpzWriter& w, std::string_view name,
                                                       std::span<const std::uint64_t> shape, std::span<const F> values,
                                                       kivo_formats::tensorfile::NpyDtype dtype) {
  if (auto r = w.open_array(name); !r) return kivo::err(fmt::format("npz array {}: {}", name, r.error().to_string()));
  if (auto r = w.begin(dtype, shape); !r)
    return kivo::err(fmt::format("npz begin {}: {}", name, r.error().to_string()));
  if (auto r = w.extend(values); !r) return kivo::err(fmt::format("npz extend {}: {}", name, r.error().to_string()));
  if (auto r = w.finish_array(); !r) return kivo::err(fmt::format("npz finish {}: {}", name, r.error().to_string()));
  return kivo::Unit{};
}

}  // namespace

// The overload chosen by the element type fixes the stored dtype, so a caller can't pass a
// mismatched pair.
kivo::Result<kivo::Unit, std::string> write_npz(kivo_formats::tensorfile::NpzWriter& writer, std::string_view name,
                                                std::span<const std::uint64_t> shape, std::span<const float> values) {
  return write_npz_values(writer, name, shape, values, kivo_formats::tensorfile::NpyDtype::F32);
}

kivo::Result<kivo::Unit, std::string> write_npz(kivo_formats::tensorfile::NpzWriter& writer, std::string_view name,
                                                std::span<const std::uint64_t> shape, std::span<const double> values) {
  return write_npz_values(writer, name, shape, values, kivo_formats::tensorfile::NpyDtype::F64);
}

kivo::Result<kivo::Unit, std::string> write_npz(kivo_formats::tensorfile::NpzWriter& writer, std::string_view name,
                                                std::span<const std::uint64_t> shape,
                                                std::span<const std::uint8_t> values) {
  return write_npz_values(writer, name, shape, values, kivo_formats::tensorfile::NpyDtype::U8);
}

}  // namespace kivo_tactile_calibrator
