/*
 * Checks an unpacked user data bundle in its staging directory against the manifest.
 * check_staged_manifest is the full pass: manifest fields first, then file contents, read through
 * check_staged_file, which compares the SHA-256 and hands back the same bytes for the format
 * checks. verify_staged_bundle is the lighter pass: it hashes nothing, and confirms that present
 * model files are there as regular files and that each present run lists its complete set of bags.
 * No state is kept between calls, and the first failed check ends a pass with its error.
 */
#include "kivo_sdk/bundle/staged_checks.hpp"

#include <sys/stat.h>

#include <set>

#include <fmt/format.h>

#include "kivo_core/text/trim.hpp"
#include "kivo_formats/digest/sha256.hpp"
#include "kivo_sdk/bundle/bag_contract.hpp"
#include "kivo_sdk/bundle/component_checks.hpp"
#include "kivo_sdk/bundle/safe_names.hpp"
#include "kivo_sdk/bundle/version_rules.hpp"
#include "kivo_sdk/home/layout.hpp"
#include "kivo_sdk/users/user_ops.hpp"
#include "kivo_tactile_calibrator/contact_artifacts.hpp"
#include "kivo_tactile_calibrator/contact_model.hpp"
#include "kivo_tactile_calibrator/model_loader.hpp"
#include "storage_errors.hpp"

namespace kivo_sdk::bundle {

namespace fs = std::filesystem;
namespace tc = kivo_tactile_calibrator;
using detail::internal_error;
using detail::invalid_data_error;

namespace {

constexpr std::string_view kStagedTactileDir = "tactile";
constexpr std::string_view kStagedRunsDir = "tactile-runs";

// A regular file itself, not a link to one.
bool is_staged_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Splits at each slash: "a/b" gives a and b, a doubled slash gives an empty component between its
// neighbours, and a trailing slash adds nothing. The views point into rel, whose text must outlive
// the result.
std::vector<std::string_view> path_components(std::string_view rel) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < rel.size()) {
    std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    out.push_back(rel.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A present hand model's entry path: given, and the one of its side.
kivo::Result<std::string, SdkError> hand_model_path(const HandModelFileMeta& meta, home::HandSide side,
                                                    std::string_view missing_path_text, bool missing_is_invalid) {
  const std::string_view key = hand_model_key(side);
  if (!meta.path) {
    // missing_path_text is a runtime format string with one placeholder, filled with the hand
    // model key. missing_is_invalid picks the kind of error: check_hand_models reports invalid
    // data, verify_staged_bundle an internal error.
    const std::string text = fmt::format(fmt::runtime(missing_path_text), key);
    return kivo::err(missing_is_invalid ? invalid_data_error(text) : internal_error(text));
  }
  const std::string expected = hand_model_entry(side);
  // An unsafe path comes back as an empty optional, which never equals a string, so this one
  // comparison rejects unsafe paths as well as safe ones that name another entry.
  if (safe_relative_path(*meta.path) != expected)
    return kivo::err(
        invalid_data_error(fmt::format("hand model path {} does not match expected {}", *meta.path, expected)));
  return expected;
}

const HandModelFileMeta& staged_side_meta(const UserMeta& user, home::HandSide side) {
  return side == home::HandSide::Left ? user.hand_models.left : user.hand_models.right;
}

constexpr home::HandSide kBothSides[] = {home::HandSide::Left, home::HandSide::Right};

// Works on the manifest alone and runs before the files are checked, because later checks build
// paths from device_sn. Each serial must be a safe path segment and appear once: two entries with
// one serial would share the same staged directory.
kivo::Result<kivo::Unit, SdkError> check_devices_listed(const BundleManifest& m) {
  std::set<std::string_view> seen;
  for (const DeviceManifest& d : m.devices) {
    KIVO_TRY(require_safe_path_segment(d.device_sn));
    if (!seen.insert(d.device_sn).second)
      return kivo::err(invalid_data_error(fmt::format("duplicate device in bundle: {}", d.device_sn)));
    KIVO_TRY(check_legacy_ik(m.manifest_version, d));
    const TactileMeta& t = d.tactile;
    // The grid must match in each dimension as well as in total: 24 rows by 31 columns give 744
    // pixels, and a transposed 31x24 shape fails although its product is also 744.
    if (t.shape[0] != kTactileRows || t.shape[1] != kTactileCols || t.pixels != kTactilePixels)
      return kivo::err(invalid_data_error(fmt::format("bundle tactile contract for {} is not 24x31/744", d.device_sn)));
  }
  return kivo::Unit{};
}

kivo::Result<kivo::Unit, SdkError> check_hand_models(const UserMeta& user, const fs::path& staging) {
  for (home::HandSide side : kBothSides) {
    const HandModelFileMeta& meta = staged_side_meta(user, side);
    if (meta.state != ComponentState::Present) continue;
    const std::string path = KIVO_TRY(hand_model_path(meta, side, "present {} has no path", true));
    if (!meta.sha256)
      return kivo::err(invalid_data_error(fmt::format("present {} has no sha256", hand_model_key(side))));
    const auto urdf = KIVO_TRY(check_staged_file(staging / path, *meta.sha256, hand_model_key(side)));
    KIVO_TRY(check_hand_model_urdf(side, urdf));
  }
  return kivo::Unit{};
}

// The safetensors and npz files are required with their hashes; contact.json is optional and is
// looked at only when the manifest gives a hash for it.
kivo::Result<kivo::Unit, SdkError> check_contact_model(const DeviceManifest& d, const fs::path& staging) {
  const ModelMeta& model = d.tactile.model;
  const fs::path dir = staging / device_entry(d.device_sn, kStagedTactileDir);
  if (!model.safetensors_sha256) return kivo::err(invalid_data_error("present tactile model missing safetensors sha"));
  const auto weights =
      KIVO_TRY(check_staged_file(dir / "contact.safetensors", *model.safetensors_sha256, "contact.safetensors"));
  if (!model.npz_sha256) return kivo::err(invalid_data_error("present tactile model missing npz sha"));
  const auto arrays = KIVO_TRY(check_staged_file(dir / "contact.npz", *model.npz_sha256, "contact.npz"));
  if (model.json_sha256) KIVO_TRY(check_staged_file(dir / "contact.json", *model.json_sha256, "contact.json"));
  // The files as the loader will read them once imported, with or without
  // a description: import must never publish a model that cannot load.
  KIVO_TRY(check_contact_model_files(d.device_sn, weights, arrays));
  if (!model.json_sha256) return kivo::Unit{};
  auto info = tc::inspect_contact_info(dir);
  if (!info)
    return kivo::err(internal_error(fmt::format("invalid tactile contact.json: {}", info.error().to_string())));
  // The result holds an optional: an error means contact.json was not accepted, while an empty
  // optional means there is none, which contradicts the hash in the manifest.
  if (!*info) return kivo::err(internal_error("present tactile model has no contact.json"));
  auto match = tc::verify_contact_info(**info, dir);
  if (!match)
    return kivo::err(internal_error(fmt::format("invalid tactile contact.json: {}", match.error().to_string())));
  switch (*match) {
    case tc::InfoMatch::Match: return kivo::Unit{};
    case tc::InfoMatch::FingerprintMismatch:
      return kivo::err(internal_error("tactile contact.json does not validate staged artifacts: fingerprint mismatch"));
    case tc::InfoMatch::ContractMismatch:
      return kivo::err(internal_error("tactile contact.json does not validate staged artifacts: contract mismatch"));
  }
  return kivo::Unit{};
}

kivo::Result<kivo::Unit, SdkError> check_bags(const DeviceManifest& d, const fs::path& staging) {
  for (const BagMeta& bag : d.bags) {
    const std::optional<std::string> rel = safe_relative_path(bag.path);
    if (!rel || rel->empty()) return kivo::err(invalid_data_error(fmt::format("unsafe zip entry: {}", bag.path)));
    const auto bytes = KIVO_TRY(check_staged_file(staging / *rel, bag.sha256, bag.path));
    auto frames = check_bag_contract(bytes);
    if (!frames)
      return kivo::err(invalid_data_error(fmt::format("bag {} failed contract check: {}", bag.path, frames.error())));
    // The contract check also yields the number of frames, which must equal the declared one: 120
    // frames in the bag against 121 in the manifest fails.
    if (*frames != bag.frames)
      return kivo::err(
          invalid_data_error(fmt::format("bag {} frame count {} != manifest {}", bag.path, *frames, bag.frames)));
  }
  return kivo::Unit{};
}

}  // namespace

// Steps that end in a system error are told by that error's own message; the others get a fixed
// text or the size found.
std::string describe_read_failure(const tc::ReadFailure& f) {
  switch (f.step) {
    case tc::ReadStep::Inspect:
    case tc::ReadStep::Open:
    case tc::ReadStep::Stat:
    case tc::ReadStep::Read: return f.error.message();
    case tc::ReadStep::NotRegular: return "not a regular file";
    case tc::ReadStep::TooLarge: return fmt::format("{} bytes, above the limit", f.size);
    case tc::ReadStep::ChangedType: return "changed to a file that is not regular while opening";
    case tc::ReadStep::ChangedSize:
    case tc::ReadStep::Grew: return "grew above the limit while reading";
  }
  return "read failed";
}

// Returns the contents only when their SHA-256 equals expected. The comparison is on text, so
// expected must be written the way sha256_hex writes a digest. label only names the file in error
// texts.
kivo::Result<std::vector<std::uint8_t>, SdkError> check_staged_file(const fs::path& staged, std::string_view expected,
                                                                    std::string_view label) {
  // Tested apart from the read so that a missing entry or a link is reported as invalid bundle
  // data, while a failure to read a file that is there is an internal error.
  if (!is_staged_file(staged))
    return kivo::err(invalid_data_error(fmt::format("bundle missing {}: {}", label, staged.string())));
  auto bytes = tc::read_regular_file(staged, kMaxEntryBytes);
  if (!bytes)
    return kivo::err(
        internal_error(fmt::format("failed to read {}: {}", staged.string(), describe_read_failure(bytes.error()))));
  const std::string computed = kivo_formats::digest::sha256_hex(*bytes);
  if (computed != expected)
    return kivo::err(invalid_data_error(fmt::format("{} sha256 mismatch: {} != {}", label, computed, expected)));
  return std::move(*bytes);
}

// The order of the steps matters: check_manifest_version guarantees that a manifest of the current
// version has a user section, which is then dereferenced without a test, and check_devices_listed
// accepts the serials before check_contact_model builds paths from them.
kivo::Result<kivo::Unit, SdkError> check_staged_manifest(const BundleManifest& m, const fs::path& staging) {
  if (m.kind != kBundleKind)
    return kivo::err(invalid_data_error(fmt::format("not a Kivo user data bundle: {}", m.kind)));
  KIVO_TRY(check_manifest_version(m));
  KIVO_TRY(home::require_bundle_user_id(m.owner.sdk_user_id));
  // The owner becomes a user on import (the default user's name is never
  // used): its name must be one a user can have.
  if (!m.owner.sdk_user_id.empty()) {
    KIVO_TRY(
        users::check_display_name("bundle owner", kivo_core::text::trim_unicode_white_space(m.owner.display_name)));
  }
  if (m.devices.empty()) {
    // A bundle with no devices passes if it carries at least one present hand model. m.user is
    // tested first because manifests of older versions may lack it.
    const bool any_model = m.user && (m.user->hand_models.left.state == ComponentState::Present ||
                                      m.user->hand_models.right.state == ComponentState::Present);
    if (!any_model) return kivo::err(internal_error("bundle contains no devices"));
  }
  KIVO_TRY(check_devices_listed(m));
  if (m.manifest_version == kManifestVersion) KIVO_TRY(check_hand_models(*m.user, staging));
  for (const DeviceManifest& d : m.devices) {
    if (d.tactile.params.sensitivity) KIVO_TRY(check_tactile_sensitivity(d.device_sn, *d.tactile.params.sensitivity));
    if (d.tactile.model.state == ComponentState::Present) KIVO_TRY(check_contact_model(d, staging));
    KIVO_TRY(check_bags(d, staging));
  }
  return kivo::Unit{};
}

// Collects the bags of one run, each as its staged path and file name. A matching path has exactly
// five components, devices/{device_sn}/tactile-runs/{run}/{file}, and the tests go from left to
// right, so the error tells of the first part that is wrong. No file is opened here; the names
// alone decide whether the run is complete.
kivo::Result<std::vector<StagedBag>, SdkError> check_run_bag_paths(const DeviceManifest& device,
                                                                   const fs::path& staging, std::string_view run) {
  std::vector<StagedBag> out;
  std::set<std::string> names;
  for (const BagMeta& bag : device.bags) {
    const std::optional<std::string> rel = safe_relative_path(bag.path);
    if (!rel) return kivo::err(invalid_data_error(fmt::format("unsafe zip entry: {}", bag.path)));
    const std::vector<std::string_view> parts = path_components(*rel);
    if (parts.empty() || parts[0] != "devices")
      return kivo::err(internal_error(fmt::format("bag path is outside devices/: {}", bag.path)));
    if (parts.size() < 2 || parts[1] != device.device_sn)
      return kivo::err(
          internal_error(fmt::format("bag path does not belong to glove {}: {}", device.device_sn, bag.path)));
    if (parts.size() < 3 || parts[2] != kStagedRunsDir)
      return kivo::err(internal_error(fmt::format("bag path is outside {}: {}", kStagedRunsDir, bag.path)));
    if (parts.size() < 4)
      return kivo::err(invalid_data_error(fmt::format("bag path does not belong to run {}: {}", run, bag.path)));
    // The tests above have already run for this bag, so a path outside the device's runs fails the
    // call whichever run is asked for, while depth and duplicate names are judged only within this
    // run.
    if (parts[3] != run) continue;  // a bag of another run
    if (parts.size() < 5) return kivo::err(invalid_data_error(fmt::format("bag path has no filename: {}", bag.path)));
    if (parts.size() > 5) return kivo::err(invalid_data_error(fmt::format("bag path is too deep: {}", bag.path)));
    if (!names.insert(std::string(parts[4])).second)
      return kivo::err(internal_error(fmt::format("duplicate bag filename in run {}: {}", run, parts[4])));
    out.emplace_back(staging / *rel, std::string(parts[4]));
  }
  if (out.empty()) return kivo::err(internal_error(fmt::format("present tactile run {} has no bag files", run)));
  std::vector<fs::path> files;
  for (const auto& [path, name] : out) files.emplace_back(name);
  if (!is_complete_run_dir(run, files))
    return kivo::err(internal_error(fmt::format(
        "present tactile run {} is incomplete: expected one bag per motion step (step1..step{})", run, kMotionSteps)));
  return out;
}

// Looks at paths and presence only, so it does not replace check_staged_manifest. A manifest of
// the current version without a user section passes here, because m.user is tested instead of
// required.
kivo::Result<kivo::Unit, SdkError> verify_staged_bundle(const BundleManifest& m, const fs::path& staging) {
  if (m.manifest_version == kManifestVersion && m.user) {
    for (home::HandSide side : kBothSides) {
      const HandModelFileMeta& meta = staged_side_meta(*m.user, side);
      if (meta.state != ComponentState::Present) continue;
      const std::string path = KIVO_TRY(hand_model_path(meta, side, "present {} missing path", false));
      if (!is_staged_file(staging / path))
        return kivo::err(internal_error(fmt::format("staged hand model missing: {}", (staging / path).string())));
    }
  }
  for (const DeviceManifest& d : m.devices) {
    KIVO_TRY(home::validate_device_sn(d.device_sn));
    const ModelMeta& model = d.tactile.model;
    if (model.state == ComponentState::Present) {
      const fs::path dir = staging / device_entry(d.device_sn, kStagedTactileDir);
      std::vector<fs::path> files{dir / "contact.npz", dir / "contact.safetensors"};
      // contact.json is optional, so its absence counts only when the manifest holds a hash for
      // it.
      if (model.json_sha256) files.push_back(dir / "contact.json");
      for (const fs::path& f : files)
        if (!is_staged_file(f))
          return kivo::err(internal_error(fmt::format("staged tactile model file missing: {}", f.string())));
    }
    for (const RunMeta& run : d.tactile.runs) {
      if (run.state != ComponentState::Present) continue;
      KIVO_TRY(require_safe_path_segment(run.name));
      KIVO_TRY(check_run_bag_paths(d, staging, run.name));
    }
  }
  return kivo::Unit{};
}

}  // namespace kivo_sdk::bundle
