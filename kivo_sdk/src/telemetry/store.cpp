/*
 * Keeps batches of events as files in a queue directory, each named after its creation time in
 * milliseconds. A batch is first written in full to a scratch file beside the directory and then
 * linked under its queue name, so a listing does not pick up a half-written file. Listing sorts by
 * name, which puts older files first, and enforce_size_limit relies on that order to drop the
 * oldest when the total is too large. No lock is taken: linking settles clashes between writers.
 */
#include "kivo_sdk/telemetry/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "kivo_core/file_ops.hpp"
#include "kivo_core/files/atomic_write.hpp"
#include "kivo_core/files/read_file.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/log_targets.hpp"

namespace kivo_sdk::telemetry::store {

namespace fs = std::filesystem;
using kivo_core::file_ops;
using kivo_core::FileOps;

namespace {

constexpr std::string_view kStoreTarget = log_target::kTelemetryStoreTarget;
// Each millisecond has room for 100 names: the bare number and the suffixes _1 to _99.
constexpr int kMaxSuffix = 99;

IoError errno_error(int e) { return IoError{std::error_code(e, std::generic_category()), {}}; }

IoError other_error(std::string message) {
  return IoError{std::make_error_code(std::errc::io_error), std::move(message)};
}

std::uint64_t now_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before the epoch gives a negative count, which would turn into a huge number when
  // cast to unsigned.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// The scratch files live beside the queue directory, never in it, so that
// listing the directory cannot find one.
fs::path scratch_anchor(const fs::path& dir) { return dir.parent_path() / ("." + dir.filename().string()); }

kivo::Result<kivo::Unit, IoError> write_all(int fd, std::string_view bytes) {
  FileOps& ops = file_ops();
  while (!bytes.empty()) {
    const ssize_t n = ops.write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return kivo::err(errno_error(errno));
    }
    // A write may take fewer bytes than asked: of 10 bytes, a first call that takes 4 leaves 6 for
    // the next round.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return kivo::Unit{};
}

}  // namespace

kivo::Result<fs::path, IoError> create_queue_file(const fs::path& dir, const std::vector<CaptureEvent>& events) {
  return create_queue_file_at(dir, events, now_millis());
}

kivo::Result<fs::path, IoError> create_queue_file_at(const fs::path& dir, const std::vector<CaptureEvent>& events,
                                                     std::uint64_t millis) {
  std::error_code ec;
  // This also makes the parent directory, where the scratch file goes.
  fs::create_directories(dir, ec);
  if (ec) return kivo::err(IoError{ec, {}});
  const std::string bytes = encode_capture_events(events);

  // For a directory "sdk/queue" the anchor is "sdk/.queue". Being next to the queue matters, as a
  // hard link cannot cross file systems.
  const fs::path anchor = scratch_anchor(dir);
  kivo_core::remove_stale_temporaries(anchor);
  const fs::path scratch = kivo_core::temporary_name(anchor);
  const int fd = kivo_core::create_temporary_file(scratch);
  if (fd < 0) return kivo::err(errno_error(errno));
  auto written = write_all(fd, bytes);
  // close() can report a write error that came late, so its result counts too, but it does not
  // replace an earlier error.
  if (file_ops().close(fd) != 0 && written) written = kivo::err(errno_error(errno));
  if (!written) {
    file_ops().unlink(scratch.c_str());
    return kivo::err(std::move(written).error());
  }

  std::optional<fs::path> placed;
  // If 1000 is taken, the next names tried are 1000_1, 1000_2 and so on. Any link failure moves on
  // to the next name, so an error that is not a clash ends in the general message below.
  for (int n = 0; n <= kMaxSuffix && !placed; ++n) {
    fs::path name = dir / (n == 0 ? fmt::format("{}", millis) : fmt::format("{}_{}", millis, n));
    // link() fails when the name exists: no file of another writer is replaced.
    if (::link(scratch.c_str(), name.c_str()) == 0) placed = std::move(name);
  }
  // This removes only the scratch name: once linked, the data lives on under its queue name.
  file_ops().unlink(scratch.c_str());
  if (!placed) return kivo::err(other_error("failed to create unique queue file"));
  return std::move(*placed);
}

kivo::Result<std::vector<fs::path>, IoError> list_queue_files(const fs::path& dir) {
  std::error_code ec;
  // A directory that does not exist yet, or whose status cannot be read, counts as an empty queue,
  // not as an error.
  if (const auto st = fs::status(dir, ec); ec || !fs::exists(st)) return std::vector<fs::path>{};
  fs::directory_iterator it(dir, ec);
  if (ec) return kivo::err(IoError{ec, {}});
  std::vector<fs::path> files;
  // An error while stepping ends the walk, and the files found up to then are returned.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    if (it->is_regular_file(entry_ec) && !entry_ec) files.push_back(it->path());
  }
  // Names are compared as bytes: 1700000000000 comes before 1700000000000_1, and that before
  // 1700000000001. Within one millisecond, _10 sorts before _2.
  std::stable_sort(files.begin(), files.end(),
                   [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  return files;
}

kivo::Result<std::vector<CaptureEvent>, IoError> read_queue_file(const fs::path& path) {
  auto bytes = kivo_core::read_whole_file(path, static_cast<std::size_t>(kQueueSizeLimit));
  if (!bytes) return kivo::err(IoError{bytes.error(), {}});
  auto events = decode_capture_events(*bytes);
  if (!events) return kivo::err(other_error(std::move(events).error()));
  return std::move(*events);
}

kivo::Result<kivo::Unit, IoError> enforce_size_limit(const fs::path& dir) {
  const auto files = KIVO_TRY(list_queue_files(dir));
  std::uint64_t total = 0;
  for (const auto& f : files) {
    std::error_code ec;
    const auto size = fs::file_size(f, ec);
    if (!ec) total += size;
  }
  // With a limit of 10 and three files of 4, the total is 12 and the excess 2. Removing the first
  // file frees 4, which is enough, and the other two stay.
  if (total <= kQueueSizeLimit) return kivo::Unit{};
  const std::uint64_t excess = total - kQueueSizeLimit;
  std::uint64_t removed = 0;
  for (const auto& f : files) {
    if (removed >= excess) break;
    std::error_code ec;
    const auto size = fs::file_size(f, ec);
    // A file can vanish between the listing and this call. It frees nothing here, so it is not
    // counted as removed.
    if (ec) continue;
    if (file_ops().unlink(f.c_str()) == 0) {
      removed += size;
    } else {
      const IoError e = errno_error(errno);
      KIVO_DEBUG(kStoreTarget, "Telemetry: failed to remove queue file {}: {}", f.string(), e.text());
    }
  }
  return kivo::Unit{};
}

}  // namespace kivo_sdk::telemetry::store
