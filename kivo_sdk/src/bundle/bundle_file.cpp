// Writing the bundle archive into its temporary file and moving it into place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "kivo_core/file_ops.hpp"
#include "kivo_core/files/uuid.hpp"
#include "kivo_formats/archive/zip_writer.hpp"
#include "kivo_sdk/bundle/export.hpp"
#include "kivo_sdk/bundle/manifest_json.hpp"
#include "storage_errors.hpp"

namespace kivo_sdk::bundle {

namespace fs = std::filesystem;
namespace zip = kivo_formats::archive;
using detail::internal_error;

namespace {

// Files are streamed in 1 MiB pieces, so memory use does not grow with their size.
constexpr std::size_t kCopyChunk = std::size_t{1} << 20;

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

SdkError too_large(std::uint64_t max_total) {
  return internal_error(fmt::format("user data bundle exceeds {} bytes", max_total));
}

// A source file opened for streaming: never through a link, never blocking
// on a special file.
kivo::Result<int, std::string> open_source(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return kivo::err(errno_text(errno));
  struct stat st {};
  // The type is checked on the open descriptor, not on the path, so it belongs to the very file
  // that will be read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int e = errno;
    ::close(fd);
    return kivo::err(S_ISREG(st.st_mode) ? errno_text(e) : std::string("not a regular file"));
  }
  return fd;
}

// Closes the source on each way out of the copy loop. It has to stay uncopied, since a second
// owner would close the same descriptor again.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Writes the manifest as the first entry, then the files in list order. After an error the archive
// is left half written, and write_bundle_zip removes it.
kivo::Result<kivo::Unit, SdkError> write_entries(zip::ZipWriter& w, std::string_view manifest_text,
                                                 const std::vector<CollectedFile>& files, std::uint64_t max_total) {
  const auto* text = reinterpret_cast<const std::uint8_t*>(manifest_text.data());
  if (auto r = w.begin_entry(kManifestEntry); !r)
    return kivo::err(internal_error(fmt::format("failed to write manifest zip entry: {}", r.error().to_string())));
  if (auto r = w.write({text, manifest_text.size()}); !r)
    return kivo::err(internal_error(fmt::format("failed to write manifest: {}", r.error().to_string())));
  if (auto r = w.finish_entry(); !r)
    return kivo::err(internal_error(fmt::format("failed to write manifest: {}", r.error().to_string())));

  // Counted again from the bytes actually read; the sizes recorded at collection are only what
  // write_bundle_zip checks beforehand.
  std::uint64_t total = manifest_text.size();
  std::vector<std::uint8_t> buf(kCopyChunk);
  for (const CollectedFile& f : files) {
    if (auto r = w.begin_entry(f.entry); !r)
      return kivo::err(internal_error(fmt::format("failed to start zip entry {}: {}", f.entry, r.error().to_string())));
    auto opened = open_source(f.source);
    if (!opened)
      return kivo::err(internal_error(fmt::format("failed to read {}: {}", f.source.string(), opened.error())));
    Fd src{*opened};
    for (;;) {
      const ssize_t n = ::read(src.fd, buf.data(), buf.size());
      // A signal interrupted the read before any data came; it is simply tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        return kivo::err(internal_error(fmt::format("failed to write zip entry {}: {}", f.entry, errno_text(errno))));
      if (n == 0) break;
      total += static_cast<std::uint64_t>(n);
      // A file that grew since it was collected.
      if (total > max_total) return kivo::err(too_large(max_total));
      if (auto r = w.write({buf.data(), static_cast<std::size_t>(n)}); !r)
        return kivo::err(
            internal_error(fmt::format("failed to write zip entry {}: {}", f.entry, r.error().to_string())));
    }
    if (auto r = w.finish_entry(); !r)
      return kivo::err(internal_error(fmt::format("failed to write zip entry {}: {}", f.entry, r.error().to_string())));
  }
  return kivo::Unit{};
}

std::string path_text(const fs::path& p) { return p.string(); }

}  // namespace

// A hidden, unique name beside the export, for example .user.zip.<uuid>.old for user.zip. Staying
// in the same directory lets publish_bundle rename between the two, which would fail across file
// systems.
fs::path bundle_side_path(const fs::path& export_path, std::string_view suffix) {
  fs::path name = export_path.filename();
  // A path that ends in a slash or in dots has no usable file name, so the default one stands in.
  if (name.empty() || name == "." || name == "..") name = std::string(kDefaultBundleName);
  return export_path.parent_path() / fmt::format(".{}.{}{}", name.string(), kivo_core::random_uuid_simple(), suffix);
}

// On success the finished archive stays at zip_path for publish_bundle to move. Once the writer
// exists, a failure closes the archive and unlinks it.
kivo::Result<kivo::Unit, SdkError> write_bundle_zip(const fs::path& zip_path, const BundleManifest& manifest,
                                                    const std::vector<CollectedFile>& files, std::uint64_t max_total) {
  auto text = serialize_manifest(manifest);
  if (!text) return kivo::err(internal_error(fmt::format("failed to serialize manifest: {}", text.error())));
  // What a reader would extract, refused before anything is written.
  std::uint64_t total = text->size();
  for (const CollectedFile& f : files) total += f.size;
  if (total > max_total) return kivo::err(too_large(max_total));

  auto writer = zip::ZipWriter::create(zip_path);
  if (!writer)
    return kivo::err(
        internal_error(fmt::format("failed to create {}: {}", zip_path.string(), writer.error().to_string())));
  // Held in an optional so that the failure path can destroy the writer, and so close its file,
  // before the unlink.
  std::optional<zip::ZipWriter> w(std::move(*writer));
  auto written = write_entries(*w, *text, files, max_total);
  if (written) {
    // Finishing can fail as well, and then takes the same cleanup path as a failed entry.
    if (auto r = w->finish(); !r)
      written = kivo::err(internal_error(fmt::format("failed to finish bundle zip: {}", r.error().to_string())));
  }
  if (!written) {
    w.reset();  // closes the file before it goes
    kivo_core::file_ops().unlink(zip_path.c_str());
    return written;
  }
  return kivo::Unit{};
}

// Takes over temp, which is either renamed into place or unlinked. An existing bundle is first
// moved aside and put back if the new one cannot take its place.
kivo::Result<kivo::Unit, SdkError> publish_bundle(const fs::path& temp, const fs::path& export_path) {
  kivo_core::FileOps& ops = kivo_core::file_ops();
  std::error_code ec;
  // This follows links, so a link to a regular file counts as a file; the renames below then act
  // on the link itself.
  const fs::file_status st = fs::status(export_path, ec);
  // A status that cannot be read counts as absent and leaves the outcome to the rename.
  const bool exists = !ec && fs::exists(st);
  if (exists && !fs::is_regular_file(st)) {
    ops.unlink(temp.c_str());
    return kivo::err(internal_error(
        fmt::format("failed to replace {}: export path exists and is not a file", path_text(export_path))));
  }
  if (!exists) {
    if (ops.rename(temp.c_str(), export_path.c_str()) != 0) {
      // Saved before the unlink, which may overwrite errno.
      const int e = errno;
      ops.unlink(temp.c_str());
      return kivo::err(internal_error(fmt::format("failed to publish bundle {} -> {}: {}", path_text(temp),
                                                  path_text(export_path), errno_text(e))));
    }
    return kivo::Unit{};
  }
  const fs::path backup = bundle_side_path(export_path, ".old");
  // If this fails, the old bundle is still at export_path and only temp has to go.
  if (ops.rename(export_path.c_str(), backup.c_str()) != 0) {
    const int e = errno;
    ops.unlink(temp.c_str());
    return kivo::err(internal_error(fmt::format("failed to backup existing bundle {} -> {}: {}", path_text(export_path),
                                                path_text(backup), errno_text(e))));
  }
  // Between the two renames export_path names nothing and the old bundle exists only under its
  // backup name.
  if (ops.rename(temp.c_str(), export_path.c_str()) == 0) {
    ops.unlink(backup.c_str());  // a backup that stays is only clutter
    return kivo::Unit{};
  }
  // The restoring rename may change errno, so the reason for the failed publish is kept first.
  const int publish_error = errno;
  const bool restored = ops.rename(backup.c_str(), export_path.c_str()) == 0;
  // Means something only when the restore failed.
  const int restore_error = errno;
  ops.unlink(temp.c_str());
  if (restored)
    return kivo::err(internal_error(fmt::format("failed to publish bundle {} -> {}: {}", path_text(temp),
                                                path_text(export_path), errno_text(publish_error))));
  // The backup is not deleted in this case, and the message names it because it is then the only
  // copy of the previous bundle.
  return kivo::err(internal_error(
      fmt::format("failed to publish bundle {} -> {}: {}; failed to restore previous bundle {}: {}", path_text(temp),
                  path_text(export_path), errno_text(publish_error), path_text(backup), errno_text(restore_error))));
}

}  // namespace kivo_sdk::bundle
