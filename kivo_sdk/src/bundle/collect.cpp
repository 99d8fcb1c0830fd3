// Gathering what an export packs from the user's directories.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "kivo_client/device_class.hpp"
#include "kivo_formats/digest/sha256.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/bundle/bag_contract.hpp"
#include "kivo_sdk/bundle/component_checks.hpp"
#include "kivo_sdk/bundle/export.hpp"
#include "kivo_sdk/bundle/safe_names.hpp"
#include "kivo_sdk/home/layout.hpp"
#include "kivo_sdk/params/param_store.hpp"
#include "kivo_tactile_calibrator/file_io.hpp"
#include "storage_errors.hpp"

namespace kivo_sdk::bundle {

namespace fs = std::filesystem;
namespace tc = kivo_tactile_calibrator;
using detail::internal_error;

namespace {

constexpr std::string_view kSensitivityKey = "algorithms.tactile_binary.sensitivity";

// A regular file by its own metadata: a symbolic link is not one, whatever
// it points to.
bool is_regular_file_nofollow(const fs::path& path) {
  struct stat st {};
  // A path that cannot be examined, such as a missing one, counts as not regular.
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A file whose size changed or grew during the read gets the same text as one that was too large
// from the start. Steps not listed here use the system's own message.
std::string read_failure_text(const tc::ReadFailure& f, std::uint64_t limit) {
  switch (f.step) {
    case tc::ReadStep::NotRegular:
    case tc::ReadStep::ChangedType: return "not a regular file";
    case tc::ReadStep::TooLarge:
    case tc::ReadStep::ChangedSize:
    case tc::ReadStep::Grew: return fmt::format("larger than the {}-byte limit of a bundle entry", limit);
    default: return f.error.message();
  }
}

// The whole file, never through a link, at most one bundle entry's bytes.
kivo::Result<std::vector<std::uint8_t>, SdkError> read_entry_file(const fs::path& path) {
  // The byte limit is the one for a single bundle entry, so a file no reader would extract fails
  // here instead of being packed.
  auto bytes = tc::read_regular_file(path, kMaxEntryBytes);
  if (!bytes)
    return kivo::err(internal_error(
        fmt::format("failed to read {}: {}", path.string(), read_failure_text(bytes.error(), kMaxEntryBytes))));
  return std::move(*bytes);
}

std::string sha256_of(const std::vector<std::uint8_t>& bytes) { return kivo_formats::digest::sha256_hex(bytes); }

// What goes into the archive, and the report on each component. Missing and skipped components
// have an item but no file.
struct Collection {
  std::vector<CollectedFile> files;
  std::vector<BundleItemReport> items;
};

BundleItemReport item(std::string_view key, std::optional<std::string> sn, std::optional<std::string> detail,
                      ComponentState state, std::optional<ComponentReason> reason = std::nullopt) {
  return BundleItemReport{std::string(key), std::move(sn), std::move(detail), state, reason};
}

// A missing model is a normal result and is only reported. A file that is there but cannot be
// read, or fails the URDF check, ends the whole export with an error.
kivo::Result<HandModelFileMeta, SdkError> collect_hand_model(const users::UserInfo& user, home::HandSide side,
                                                             Collection& out) {
  const fs::path file = KIVO_TRY(home::user_hand_model_file(user.user_id, side));
  if (!is_regular_file_nofollow(file)) {
    out.items.push_back(
        item(hand_model_key(side), std::nullopt, file.string(), ComponentState::Missing, ComponentReason::FileMissing));
    return HandModelFileMeta{ComponentState::Missing, ComponentReason::FileMissing, std::nullopt, std::nullopt};
  }
  const auto bytes = KIVO_TRY(read_entry_file(file));
  KIVO_TRY(check_hand_model_urdf(side, bytes));
  const std::string entry = hand_model_entry(side);
  // Only path, entry name and size are kept; the contents are read again when the archive is
  // written.
  out.files.push_back(CollectedFile{file, entry, bytes.size()});
  out.items.push_back(item(hand_model_key(side), std::nullopt, file.string(), ComponentState::Present));
  return HandModelFileMeta{ComponentState::Present, std::nullopt, entry, sha256_of(bytes)};
}

// The entries of a directory (none when it does not exist), with `accept`
// giving the candidate of each entry or nothing.
template <class Accept>
kivo::Result<kivo::Unit, SdkError> scan_candidates(const fs::path& dir, std::string_view what, Accept&& accept,
                                                   std::set<std::string>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A user who never stored this kind of data has no such directory, which is not a failure.
  if (ec == std::errc::no_such_file_or_directory) return kivo::Unit{};
  if (ec)
    return kivo::err(internal_error(fmt::format("failed to read {} dir {}: {}", what, dir.string(), ec.message())));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    // Links are not followed, so the accept functions, which ask for a regular file or a
    // directory, turn them down.
    const fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    // Names that are not valid serials are passed over without an error, since other files may lie
    // in these directories. The set removes serials found more than once.
    if (auto sn = accept(it->path(), st); sn && home::validate_device_sn(*sn).ok()) out.insert(std::move(*sn));
  }
  // Tested after the loop, so that it catches an error whether the loop broke off or simply
  // reached the end.
  if (ec) return kivo::err(internal_error(fmt::format("failed to read {} entry: {}", what, ec.message())));
  return kivo::Unit{};
}

// Unites the serials named in three directories; turning up in one of them is enough. These are
// only candidates, and collect_device finds out whether there is anything to export. The set is
// sorted, which gives the devices in the manifest a stable order.
kivo::Result<std::set<std::string>, SdkError> candidate_serials(const fs::path& base) {
  std::set<std::string> sns;
  KIVO_TRY(scan_candidates(
      base / "params", "params",
      [](const fs::path& p, const fs::file_status& st) -> std::optional<std::string> {
        // The serial is the file name without .toml, so ABC.toml gives ABC.
        if (!fs::is_regular_file(st) || p.extension() != ".toml") return std::nullopt;
        return p.stem().string();
      },
      sns));
  KIVO_TRY(scan_candidates(
      base / "models", "models",
      [](const fs::path& p, const fs::file_status& st) -> std::optional<std::string> {
        const std::string name = p.filename().string();
        const std::size_t at = name.find("_hand");
        if (!fs::is_regular_file(st) || at == std::string::npos) return std::nullopt;
        // The serial is everything before the first "_hand", so ABC_hand_x gives ABC.
        return name.substr(0, at);
      },
      sns));
  KIVO_TRY(scan_candidates(
      base / "tactile", "tactile",
      [](const fs::path& p, const fs::file_status& st) -> std::optional<std::string> {
        if (!fs::is_directory(st)) return std::nullopt;
        return p.filename().string();
      },
      sns));
  return sns;
}

// TOML keeps 1 and 1.0 as different types, and both are accepted. A value of some other type is
// treated as if none were stored.
std::optional<double> stored_sensitivity(const params::SdkParamStore& store) {
  const params::TomlNode v = store.get(kSensitivityKey);
  if (!v) return std::nullopt;
  if (v->is_integer()) return static_cast<double>(v->as_integer()->get());
  if (v->is_floating_point()) return v->as_floating_point()->get();
  return std::nullopt;
}

struct RunDir {
  std::string name;
  fs::path dir;
  std::vector<fs::path> bags;  // sorted
};

// The complete runs of a calibration-data directory, by name.
kivo::Result<std::vector<RunDir>, SdkError> complete_runs(const fs::path& dir) {
  std::vector<RunDir> runs;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return runs;
  if (ec)
    return kivo::err(internal_error(fmt::format("failed to read tactile runs {}: {}", dir.string(), ec.message())));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    // A link to a directory is not a directory here and is passed over.
    if (!fs::is_directory(st)) continue;
    RunDir run{it->path().filename().string(), it->path(), {}};
    // A separate error code, so that trouble inside one run is reported with that run's path and
    // does not mix with the outer iteration.
    std::error_code run_ec;
    fs::directory_iterator bag_it(run.dir, run_ec);
    for (const fs::directory_iterator bag_end; !run_ec && bag_it != bag_end; bag_it.increment(run_ec)) {
      const fs::file_status bag_st = bag_it->symlink_status(run_ec);
      if (run_ec) break;
      if (fs::is_regular_file(bag_st) && bag_it->path().extension() == ".bag") run.bags.push_back(bag_it->path());
    }
    // An unreadable run ends the collection; dropping it could make an older run look like the
    // newest.
    if (run_ec)
      return kivo::err(
          internal_error(fmt::format("failed to read run dir {}: {}", run.dir.string(), run_ec.message())));
    // Directory order is unspecified, while this order decides the order of bags in the manifest
    // and which bad bag is reported first.
    std::sort(run.bags.begin(), run.bags.end());
    // Runs that are unfinished or lack a step are left out without a report.
    if (is_complete_run_dir(run.name, run.bags)) runs.push_back(std::move(run));
  }
  if (ec)
    return kivo::err(internal_error(fmt::format("failed to read run entry under {}: {}", dir.string(), ec.message())));
  // collect_device takes the last one as the newest, so run names have to sort by time as plain
  // text.
  std::sort(runs.begin(), runs.end(), [](const RunDir& a, const RunDir& b) { return a.name < b.name; });
  return runs;
}

// Everything gathered for one serial. When keep stays false, the caller drops it all, including
// the report items.
struct DeviceCollection {
  DeviceManifest manifest;
  Collection found;
  bool keep = false;
};

// The bags of the chosen run, or why it cannot be exported: the first bag
// that fails the contract or is too large for a reader to extract.
struct RunBags {
  // Each file with its manifest record. If refusal is set, this may still hold the bags that
  // passed before the bad one and must not be used.
  std::vector<std::pair<CollectedFile, BagMeta>> bags;
  std::optional<std::string> refusal;
};

// Separates two kinds of trouble: a bag that is too large or breaks the contract gives a refusal,
// which costs only this run, while a bag that cannot be read is an error that ends the export.
kivo::Result<RunBags, SdkError> collect_run_bags(std::string_view sn, const RunDir& run) {
  RunBags out;
  for (const fs::path& path : run.bags) {
    struct stat st {};
    // Tested before reading, because read_entry_file would report an oversized bag as an error and
    // stop the export instead of skipping the run.
    if (::lstat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kMaxEntryBytes) {
      out.refusal = fmt::format("bag {} is {} bytes, above the {}-byte limit of a bundle entry", path.string(),
                                static_cast<std::uint64_t>(st.st_size), kMaxEntryBytes);
      return out;
    }
    const auto bytes = KIVO_TRY(read_entry_file(path));
    auto frames = check_bag_contract(bytes);
    if (!frames) {
      out.refusal = fmt::format("bag {}: {}", path.string(), frames.error());
      return out;
    }
    if (path.filename().empty()) return kivo::err(internal_error("bag path has no file name"));
    const std::string entry = device_entry(sn, fmt::format("tactile-runs/{}/{}", run.name, path.filename().string()));
    // The hash and the frame count come from the same bytes that passed the contract check.
    out.bags.emplace_back(CollectedFile{path, entry, bytes.size()}, BagMeta{entry, sha256_of(bytes), *frames});
  }
  return out;
}

kivo::Result<DeviceCollection, SdkError> collect_device(const users::UserInfo& user, const std::string& sn) {
  // The serial becomes part of file paths and entry names, so it is checked before any of them is
  // built.
  KIVO_TRY(require_safe_path_segment(sn));
  const params::SdkParamStore::Ptr store =
      KIVO_TRY(params::SdkParamStore::load(sn, kivo_client::device_class::kGlove, user.user_id));
  DeviceCollection d;
  d.manifest.device_sn = sn;
  // A reference into d, like meta below, so that what is added here is returned with it.
  Collection& out = d.found;

  // The contact model: all three files, or none.
  const home::ContactModelFiles model = KIVO_TRY(home::user_contact_model_files(user.user_id, sn));
  const fs::path json = model.dir / "contact.json";
  ModelMeta& meta = d.manifest.tactile.model;
  // Links do not count as present, and one missing file makes the whole model missing.
  if (is_regular_file_nofollow(model.safetensors) && is_regular_file_nofollow(model.npz) &&
      is_regular_file_nofollow(json)) {
    meta.state = ComponentState::Present;
    // Pairs each path with the manifest slot for its hash. The order matters: the check below
    // takes contents[0] as the safetensors file and contents[1] as the npz file.
    const std::pair<const fs::path*, std::optional<std::string>*> files[] = {
        {&model.safetensors, &meta.safetensors_sha256}, {&model.npz, &meta.npz_sha256}, {&json, &meta.json_sha256}};
    std::vector<std::vector<std::uint8_t>> contents;
    for (const auto& [path, sha] : files) {
      auto bytes = KIVO_TRY(read_entry_file(*path));
      *sha = sha256_of(bytes);
      out.files.push_back(CollectedFile{*path, device_entry(sn, "tactile/" + path->filename().string()), bytes.size()});
      contents.push_back(std::move(bytes));
    }
    // Files that are present but fail this check end the export; they are not reported as missing.
    KIVO_TRY(check_contact_model_files(sn, contents[0], contents[1]));
    out.items.push_back(item(kTactileModelKey, sn, model.dir.string(), ComponentState::Present));
  } else {
    // Written as a whole, so no hash is recorded for an incomplete set.
    meta = ModelMeta{ComponentState::Missing, ComponentReason::IncompletePair, {}, {}, {}};
    out.items.push_back(
        item(kTactileModelKey, sn, model.dir.string(), ComponentState::Missing, ComponentReason::IncompletePair));
  }
  const bool model_present = meta.state == ComponentState::Present;

  // The sensitivity.
  d.manifest.tactile.params.sensitivity = stored_sensitivity(*store);
  // Absence is allowed, but a stored value that fails the check ends the export.
  if (d.manifest.tactile.params.sensitivity)
    KIVO_TRY(check_tactile_sensitivity(sn, *d.manifest.tactile.params.sensitivity));
  const bool has_sensitivity = d.manifest.tactile.params.sensitivity.has_value();
  // A present model makes the parameters count as present even when no sensitivity is stored; the
  // manifest then has no value for it.
  if (has_sensitivity || model_present)
    out.items.push_back(item(kTactileParamsKey, sn, std::nullopt, ComponentState::Present));
  else
    out.items.push_back(
        item(kTactileParamsKey, sn, std::nullopt, ComponentState::Missing, ComponentReason::ParamMissing));

  // The newest complete run.
  bool run_exported = false;
  const fs::path runs_dir = KIVO_TRY(home::user_calibration_data_dir(user.user_id, sn));
  const std::vector<RunDir> runs = KIVO_TRY(complete_runs(runs_dir));
  if (!runs.empty()) {
    // Only the newest run is tried. If it is refused, no older one takes its place.
    const RunDir& run = runs.back();
    RunBags bags = KIVO_TRY(collect_run_bags(sn, run));
    if (bags.refusal) {
      // The report item carries only a general reason; which bag failed, and why, goes to the log.
      KIVO_WARN(kBundleLogTarget, "tactile run {} of {} not exported: {}", run.name, sn, *bags.refusal);
      out.items.push_back(
          item(kTactileRunKey, sn, run.name, ComponentState::Skipped, ComponentReason::InvalidBagContract));
    } else {
      // Moved over only after every bag has passed, so the archive holds either the whole run or
      // none of it.
      for (auto& [file, bag] : bags.bags) {
        out.files.push_back(std::move(file));
        d.manifest.bags.push_back(std::move(bag));
      }
      d.manifest.tactile.runs.push_back(RunMeta{ComponentState::Present, std::nullopt, run.name, user.user_id});
      out.items.push_back(item(kTactileRunKey, sn, run.name, ComponentState::Present));
      run_exported = true;
    }
  }
  if (!run_exported) out.items.push_back(item(kTactileRunKey, sn, std::nullopt, ComponentState::Missing));

  // One of the three parts is enough. A serial that has only an unused parameter file or an
  // incomplete model is dropped.
  d.keep = model_present || run_exported || has_sensitivity;
  return d;
}

}  // namespace

// Collects both hand models, then each candidate device in serial order. The first error ends the
// whole collection, so a result is either full or absent.
kivo::Result<CollectedUserData, SdkError> collect_user_data(const users::UserInfo& user) {
  Collection all;
  UserMeta user_meta;
  user_meta.hand_models.left = KIVO_TRY(collect_hand_model(user, home::HandSide::Left, all));
  user_meta.hand_models.right = KIVO_TRY(collect_hand_model(user, home::HandSide::Right, all));

  const fs::path base = KIVO_TRY(home::user_base_dir(user.user_id));
  const std::set<std::string> sns = KIVO_TRY(candidate_serials(base));
  std::vector<DeviceManifest> devices;
  for (const std::string& sn : sns) {
    DeviceCollection d = KIVO_TRY(collect_device(user, sn));
    // The report items of a dropped device go with it, so leftovers of a device with no data do
    // not show up as missing components.
    if (!d.keep) continue;
    for (auto& f : d.found.files) all.files.push_back(std::move(f));
    for (auto& i : d.found.items) all.items.push_back(std::move(i));
    devices.push_back(std::move(d.manifest));
  }

  const bool any_hand_model = user_meta.hand_models.left.state == ComponentState::Present ||
                              user_meta.hand_models.right.state == ComponentState::Present;
  // One hand model or one kept device is enough to export; with neither, an empty bundle is
  // refused. The test has to come before devices is moved into the manifest below.
  if (devices.empty() && !any_hand_model)
    return kivo::err(internal_error(fmt::format("no calibration data found for user {}", user.display_name)));

  // Filled in only now that nothing further can be refused; the gathered lists are moved, not
  // copied.
  CollectedUserData data;
  data.manifest.kind = std::string(kBundleKind);
  data.manifest.manifest_version = kManifestVersion;
  data.manifest.created_at = users::now_rfc3339();
  data.manifest.owner = OwnerMeta{user.user_id, user.display_name, user.is_default};
  data.manifest.user = std::move(user_meta);
  data.manifest.devices = std::move(devices);
  data.files = std::move(all.files);
  data.items = std::move(all.items);
  return data;
}

}  // namespace kivo_sdk::bundle
