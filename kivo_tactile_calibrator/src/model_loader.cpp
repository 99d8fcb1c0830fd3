/*
 * Decides whether a directory holds a usable contact model and hands out its paths, its parsed
 * contents or a short summary. The path, load and check functions all go through resolve(), which
 * looks for an unfinished publication first, then for contact.json, then for the two data files.
 * With a record the files must match its sizes and hashes; without one they must carry the same
 * pair id. An empty optional means there is no model to load, while an error means something is
 * there but is refused. The bytes read for the checks travel in Verified to the parsers, so the
 * files are read once per load.
 */
#include "kivo_tactile_calibrator/model_loader.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include <fmt/format.h>

#include "kivo_core/text/hex.hpp"
#include "kivo_formats/tensorfile/npz.hpp"
#include "kivo_formats/tensorfile/safetensors.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_tactile_calibrator/file_io.hpp"
#include "kivo_tactile_calibrator/log_targets.hpp"

namespace kivo_tactile_calibrator {

namespace fs = std::filesystem;
namespace ts = kivo_formats::tensorfile;

namespace {

constexpr std::string_view kPairId = "contact_pair_id";

kivo::Err<TactileCalibratorError> refused(fs::path path, std::string reason) {
  return kivo::Err{TactileCalibratorError{TactileCalibratorError::ModelLoad{std::move(path), std::move(reason)}}};
}

// The two data files as read while the directory was checked.
struct Verified {
  ContactModelPaths paths;
  // Empty until verify_info or check_legacy_pair fills both buffers; resolve() returns a Verified
  // only after that.
  std::vector<std::uint8_t> safetensors;
  std::vector<std::uint8_t> npz;
};

// The path and the size limit come together from contact_artifact_path, so each file is read under
// its own limit.
TactileResult<std::vector<std::uint8_t>> read_artifact(const fs::path& dir, ContactArtifact a) {
  const ArtifactPath p = contact_artifact_path(dir, a);
  return read_contact_info(p.path, p.limit);
}

// Compares the record with this build and with the files. A difference is a normal InfoMatch
// result; a file that can't be read is an error instead. The contract is compared first, so a
// model of other dimensions is turned down without reading its data. With a null keep the bytes
// are dropped after hashing.
TactileResult<InfoMatch> verify_info(const ContactInfo& info, const fs::path& dir, Verified* keep) {
  if (info.contract.tactile_pixels != kContractTaxels || info.contract.state_dim != kContractStateDim)
    return InfoMatch::ContractMismatch;
  // Exactly two entries, and both names found below, together mean that the record lists nothing
  // else.
  if (info.entries.size() != 2) return InfoMatch::FingerprintMismatch;
  for (const auto& [name, artifact] :
       {std::pair{kContactSafetensors, ContactArtifact::Safetensors}, std::pair{kContactNpz, ContactArtifact::Npz}}) {
    const auto entry = info.entries.find(std::string(name));
    if (entry == info.entries.end()) return InfoMatch::FingerprintMismatch;
    auto bytes = KIVO_TRY(read_artifact(dir, artifact));
    // The size is compared first, so a file of the wrong length is never hashed.
    if (bytes.size() != entry->second.bytes || sha256_hex(bytes) != entry->second.sha256)
      return InfoMatch::FingerprintMismatch;
    // Moved only after this file matched. If the second file then fails, keep already holds the
    // first, so its contents count only on Match.
    if (keep != nullptr) (artifact == ContactArtifact::Safetensors ? keep->safetensors : keep->npz) = std::move(bytes);
  }
  return InfoMatch::Match;
}

// Both files without a record: accepted only when they carry one pair id.
TactileResult<kivo::Unit> check_legacy_pair(const fs::path& dir, Verified& v) {
  // Both buffers stay in v for the caller, which parses these bytes later.
  v.safetensors = KIVO_TRY(read_artifact(dir, ContactArtifact::Safetensors));
  v.npz = KIVO_TRY(read_artifact(dir, ContactArtifact::Npz));
  auto npz = ts::NpzReader::open_bytes(v.npz);
  if (!npz) return model_parse_error(fmt::format("open legacy NPZ: {}", npz.error().to_string()));
  // The id is 16 raw bytes here and text in the safetensors metadata, where two hex digits per
  // byte give 32 characters.
  const auto id = KIVO_TRY(read_npz_u8_array(*npz, kPairId, 16));
  auto st = ts::parse_safetensors(v.safetensors);
  if (!st)
    return model_parse_error(fmt::format("parse legacy safetensors pairing metadata: {}", st.error().to_string()));
  // Points into st's metadata, so st must outlive its use.
  const std::string* value = nullptr;
  if (st->metadata) {
    const auto it = st->metadata->find(std::string(kPairId));
    if (it != st->metadata->end()) value = &it->second;
  }
  if (value == nullptr)
    return model_parse_error(fmt::format(
        "unmarked legacy pair: safetensors metadata lacks {}; explicitly migrate the trusted pair by writing "
        "contact.json",
        kPairId));
  // The ids are compared as text below, so one spelling is required: the byte 0xab must be written
  // ab, not AB.
  const bool lower_hex = value->size() == 32 && std::all_of(value->begin(), value->end(), [](char c) {
                           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                         });
  if (!lower_hex)
    return model_parse_error(fmt::format("legacy safetensors {} must be {} lowercase hex characters", kPairId, 32));
  if (kivo_core::text::to_hex(id) != *value)
    return model_parse_error("legacy pair ID mismatch between contact.npz and contact.safetensors");
  return kivo::Unit{};
}

// The common gate of the loaders. The order of the checks decides which message a damaged
// directory gets.
TactileResult<std::optional<Verified>> resolve(const std::optional<fs::path>& dir_arg) {
  // A missing, empty or relative path counts as no model, not as an error. The empty test must
  // come before front(), which is undefined on an empty string.
  if (!dir_arg || dir_arg->empty() || dir_arg->native().front() != '/') return std::optional<Verified>{};
  const fs::path& dir = *dir_arg;
  Verified v{{dir / kContactSafetensors, dir / kContactNpz}, {}, {}};
  struct stat st {};
  // An entry of any kind under the marker's name refuses the directory, even a dangling link,
  // because lstat does not follow it.
  if (::lstat((dir / kContactMarker).c_str(), &st) == 0)
    return refused(dir, "model publication is incomplete: contact.json commit marker not finalized");
  const auto info = KIVO_TRY(inspect_contact_info(dir));
  const bool has_weights = KIVO_TRY(artifact_present(v.paths.safetensors));
  const bool has_npz = KIVO_TRY(artifact_present(v.paths.npz));
  if (info) {
    // Checked before verify_info, so a missing file gets this message and not a read error.
    if (!has_weights || !has_npz) return refused(dir, "contact.json present but a data file is missing (fail closed)");
    switch (KIVO_TRY(verify_info(*info, dir, &v))) {
      case InfoMatch::ContractMismatch:
        return refused(dir, fmt::format("contact.json contract mismatch (this build expects {} taxels / {} state dims)",
                                        kContractTaxels, kContractStateDim));
      case InfoMatch::FingerprintMismatch:
        return refused(dir, "contact.json fingerprint mismatch (half-written or corrupted model dir)");
      // v now holds both files' bytes, ready to be moved out.
      case InfoMatch::Match: break;
    }
    return std::optional<Verified>{std::move(v)};
  }
  // Neither file and no record is simply no model; one file alone is refused just below.
  if (!has_weights && !has_npz) return std::optional<Verified>{};
  if (!has_weights || !has_npz)
    return refused(dir, "incomplete legacy model: only one of contact.safetensors/contact.npz present (fail closed)");
  KIVO_TRY(check_legacy_pair(dir, v));
  return std::optional<Verified>{std::move(v)};
}

}  // namespace

// Has three outcomes: true for a regular file, false for no entry, and an error for everything
// else. lstat looks at the entry itself, so a link to a good file is refused too.
TactileResult<bool> artifact_present(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Only ENOENT means absent. Another failure, such as a denied directory, must not pass for a
    // missing model.
    if (errno == ENOENT) return false;
    return kivo::Err{TactileCalibratorError{
        TactileCalibratorError::IoCtx{fmt::format("inspect {}", path.string()), last_system_error()}}};
  }
  if (S_ISREG(st.st_mode)) return true;
  return refused(path, "model artifact must be a regular file (symlinks and special files are rejected)");
}

TactileResult<InfoMatch> verify_contact_info(const ContactInfo& info, const fs::path& dir) {
  return verify_info(info, dir, nullptr);
}

// Runs the full check, contents included, but returns only the paths; the bytes read for it are
// dropped.
TactileResult<std::optional<ContactModelPaths>> resolve_contact_model_paths(const std::optional<fs::path>& dir) {
  auto v = KIVO_TRY(resolve(dir));
  if (!v) return std::optional<ContactModelPaths>{};
  return std::optional<ContactModelPaths>{std::move(v->paths)};
}

TactileResult<std::optional<ContactModel>> load_contact_model_dir(const std::optional<fs::path>& dir) {
  auto v = KIVO_TRY(resolve(dir));
  if (!v) return std::optional<ContactModel>{};
  // The bytes that passed the checks are the bytes parsed: a model replaced
  // after the checks is never taken for the verified one.
  auto model = KIVO_TRY(parse_contact_model(v->safetensors, v->npz));
  KIVO_INFO(log_target::kLoader, "kivo_tactile_calibrator: loaded trained model from {}",
            v->paths.safetensors.string());
  return std::optional<ContactModel>{std::move(model)};
}

// Parses only the NPZ, yet the safetensors file must pass the checks as well, since resolve()
// judges the pair.
TactileResult<std::optional<ContactNpzParams>> load_contact_npz_params(const std::optional<fs::path>& dir) {
  auto v = KIVO_TRY(resolve(dir));
  if (!v) return std::optional<ContactNpzParams>{};
  auto params = KIVO_TRY(load_npz_params(v->npz));
  return std::optional<ContactNpzParams>{std::move(params)};
}

// No model gives the default result, while a refused or unparsable model stays an error, so
// callers can tell the two apart.
TactileResult<ContactModelCheck> verify_contact_model(const std::optional<fs::path>& dir) {
  const auto model = KIVO_TRY(load_contact_model_dir(dir));
  if (!model) return ContactModelCheck{};
  ContactModelCheck c;
  c.loaded = true;
  // Any nonzero mask byte counts as alive: a mask of 1, 0, 2 gives 2.
  c.alive_taxels = static_cast<std::size_t>(std::count_if(
      model->params.valid_mask.begin(), model->params.valid_mask.end(), [](std::uint8_t m) { return m != 0; }));
  // One finite threshold is enough; an empty list gives false.
  c.threshold_ok = std::any_of(model->params.z_threshold.begin(), model->params.z_threshold.end(),
                               [](float z) { return std::isfinite(z); });
  return c;
}

}  // namespace kivo_tactile_calibrator
