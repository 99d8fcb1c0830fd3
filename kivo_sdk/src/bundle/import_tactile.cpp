// The tactile components of an imported bundle: a device's contact model and
// its calibration runs, each built beside its final directory and swapped in.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "kivo_core/file_ops.hpp"
#include "kivo_sdk/bundle/dir_swap.hpp"
#include "kivo_sdk/bundle/import.hpp"
#include "kivo_sdk/bundle/model_backup.hpp"
#include "kivo_sdk/bundle/safe_names.hpp"
#include "kivo_sdk/bundle/staged_checks.hpp"
#include "kivo_sdk/bundle/work_dirs.hpp"
#include "kivo_sdk/files/remove_tree.hpp"
#include "kivo_tactile_calibrator/contact_artifacts.hpp"
#include "kivo_tactile_calibrator/file_io.hpp"
#include "storage_errors.hpp"

namespace kivo_sdk::bundle {

namespace fs = std::filesystem;
namespace tc = kivo_tactile_calibrator;
using detail::internal_error;

namespace {

std::string ec_text(const std::error_code& ec) { return ec.message(); }

// Missing parents are created too, and a directory that already exists counts as success, so
// callers need not test for it first.
kivo::Result<kivo::Unit, SdkError> make_dirs_or_fail(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return kivo::err(internal_error(fmt::format("failed to create {}: {}", dir.string(), ec_text(ec))));
  return kivo::Unit{};
}

// The texts of a failed swap of `fresh` into `target`.
std::string swap_failure_message(const SwapFailure& f, const fs::path& fresh, const fs::path& target,
                                 const fs::path& aside) {
  // At this step the target has not been replaced yet, so the text speaks of the target alone and
  // says nothing of a restore.
  if (f.step == SwapStep::MoveAside)
    return fmt::format("failed to move aside {}: {}", target.string(), ec_text(f.error));
  if (!f.restore_error)
    return fmt::format("failed to publish {} -> {}: {}", fresh.string(), target.string(), ec_text(f.error));
  // Both the publish and the restore failed, so the target path is empty and the previous content
  // survives only under `aside`. The message names that path so it can be put back by hand.
  return fmt::format(
      "failed to publish {} -> {}: {}; AND failed to restore the previous directory (preserved at {}): {}",
      fresh.string(), target.string(), ec_text(f.error), aside.string(), ec_text(*f.restore_error));
}

// Refuses a file above `limit` and turns the read error into text, so callers can add their own
// context to it.
kivo::Result<std::vector<std::uint8_t>, std::string> read_staged_bytes(const fs::path& path, std::uint64_t limit) {
  auto bytes = tc::read_regular_file(path, limit);
  if (!bytes) return kivo::err(describe_read_failure(bytes.error()));
  return std::move(*bytes);
}

// A new file `to` with the bytes of `from`, flushed to stable storage.
kivo::Result<kivo::Unit, std::string> copy_bag_durably(const fs::path& from, const fs::path& to) {
  // The whole bag is held in memory while it is copied, bounded by kMaxEntryBytes.
  const auto bytes = KIVO_TRY(read_staged_bytes(from, kMaxEntryBytes));
  kivo_core::FileOps& ops = kivo_core::file_ops();
  // O_EXCL makes an existing destination an error, so two bags of one run that share a name fail
  // at the second copy and never overwrite each other.
  const int fd = ops.open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return kivo::err(ec_text(tc::last_system_error()));
  // fsync runs only after a complete write, and either failure leaves `written` false.
  const bool written = tc::write_all(fd, bytes) && ops.fsync(fd) == 0;
  // Saved before the close below, which could replace the last system error with its own.
  const std::error_code write_error = written ? std::error_code{} : tc::last_system_error();
  // Closed on both paths so the descriptor is not leaked. A write error is reported ahead of a
  // close error.
  const bool closed = ops.close(fd) == 0;
  if (!written) return kivo::err(ec_text(write_error));
  if (!closed) return kivo::err(ec_text(tc::last_system_error()));
  return kivo::Unit{};
}

// One present run into `cal_dir`: copied into its partial directory, then
// swapped in. The partial directory is gone after a failure.
kivo::Result<fs::path, SdkError> publish_one_run(const DeviceManifest& device, const fs::path& staging,
                                                 const fs::path& cal_dir, const RunMeta& run) {
  // The name comes from the manifest and becomes a directory name below, so it is checked before
  // any path is built from it.
  KIVO_TRY(require_safe_path_segment(run.name));
  const std::vector<StagedBag> bags = KIVO_TRY(check_run_bag_paths(device, staging, run.name));
  const fs::path final_dir = cal_dir / run.name;
  const files::HeldDir held = KIVO_TRY(make_partial_work_dir(final_dir));
  // A reference into `held`, which therefore has to stay in scope until the swap or the cleanup is
  // done.
  const fs::path& partial = held.path();
  // The lambda gathers every failure after the partial directory exists into one result. KIVO_TRY
  // inside it returns from the lambda only, so the cleanup below still runs.
  auto published = [&]() -> kivo::Result<kivo::Unit, SdkError> {
    for (const auto& [source, name] : bags) {
      const fs::path dest = partial / name;
      if (auto copied = copy_bag_durably(source, dest); !copied)
        return kivo::err(internal_error(
            fmt::format("failed to copy run bag {} -> {}: {}", source.string(), dest.string(), copied.error())));
    }
    KIVO_TRY(make_dirs_or_fail(final_dir.parent_path()));
    const fs::path old = sibling_work_dir(final_dir, kOldWorkKind);
    if (auto swapped = swap_in_directory(partial, final_dir, old); !swapped)
      return kivo::err(internal_error(swap_failure_message(swapped.error(), partial, final_dir, old)));
    return kivo::Unit{};
  }();
  // The result of the removal is ignored so that the caller sees the error that stopped the
  // publish.
  if (!published) {
    (void)files::remove_tree_nofollow(partial);
    return kivo::err(std::move(published).error());
  }
  return final_dir;
}

}  // namespace

// Succeeds without a report item when the manifest does not mark the model present. Otherwise both
// staged files are read into memory before anything near the live model is touched, so an
// unreadable bundle leaves it as it was.
kivo::Result<kivo::Unit, SdkError> import_tactile_model(const DeviceManifest& device, std::string_view user_id,
                                                        const fs::path& staging, std::vector<BundleItemReport>& items) {
  if (device.tactile.model.state != ComponentState::Present) return kivo::Unit{};
  const home::ContactModelFiles files = KIVO_TRY(home::user_contact_model_files(user_id, device.device_sn));
  const fs::path staged = staging / device_entry(device.device_sn, "tactile");
  auto weights = read_staged_bytes(staged / tc::kContactSafetensors, tc::kMaxModelFileBytes);
  if (!weights)
    return kivo::err(internal_error(fmt::format("failed to read staged tactile weights: {}", weights.error())));
  auto arrays = read_staged_bytes(staged / tc::kContactNpz, tc::kMaxModelFileBytes);
  if (!arrays)
    return kivo::err(internal_error(fmt::format("failed to read staged tactile calibration: {}", arrays.error())));

  // Built complete beside the live model, which stays loadable until the swap.
  const auto failed = [](const std::string& why) {
    return kivo::err(internal_error(fmt::format("failed to publish tactile model: {}", why)));
  };
  const fs::path parent = files.dir.parent_path();
  if (auto made = make_dirs_or_fail(parent); !made) return failed(made.error().to_string());
  // Must precede the swap: it either renames a leftover backup into place or tries to remove it,
  // and the swap below needs that same fixed name for the current model.
  if (auto recovered = recover_model_dir(files.dir); !recovered) return failed(recovered.error().to_string());
  auto held = make_partial_work_dir(files.dir);
  if (!held) return failed(held.error().to_string());
  const fs::path& fresh = held->path();
  // This is the name recover_model_dir looks for, so if the process stops after the old model is
  // moved aside, the next import can restore it.
  const fs::path backup = parent / kModelBackupDirName;
  if (auto written = tc::publish_contact_model(fresh, *weights, *arrays, tc::Provenance{}); !written) {
    (void)files::remove_tree_nofollow(fresh);
    return failed(written.error().to_string());
  }
  if (auto swapped = swap_in_directory(fresh, files.dir, backup); !swapped) {
    (void)files::remove_tree_nofollow(fresh);
    return failed(swap_failure_message(swapped.error(), fresh, files.dir, backup));
  }
  // Added only after the swap succeeded, so a failed import reports no present model.
  items.push_back(
      {std::string(kTactileModelKey), device.device_sn, files.dir.string(), ComponentState::Present, std::nullopt});
  return kivo::Unit{};
}

// Runs are published one at a time with no rollback across them: if the third fails, the first two
// stay in place and keep their items.
kivo::Result<kivo::Unit, SdkError> publish_tactile_runs(const DeviceManifest& device, std::string_view user_id,
                                                        const fs::path& staging, std::vector<BundleItemReport>& items) {
  const fs::path cal_dir = KIVO_TRY(home::user_calibration_data_dir(user_id, device.device_sn));
  // The calibration directory is created even when no run is present.
  KIVO_TRY(make_dirs_or_fail(cal_dir));
  (void)remove_abandoned_work_dirs(cal_dir);
  for (const RunMeta& run : device.tactile.runs) {
    // Runs in another state are passed over and get no item here.
    if (run.state != ComponentState::Present) continue;
    const fs::path final_dir = KIVO_TRY(publish_one_run(device, staging, cal_dir, run));
    items.push_back(
        {std::string(kTactileRunKey), device.device_sn, final_dir.string(), ComponentState::Present, std::nullopt});
  }
  return kivo::Unit{};
}

}  // namespace kivo_sdk::bundle
