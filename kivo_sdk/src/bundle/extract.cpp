// The bundle's zip entries written into the staging directory.
#include "kivo_sdk/bundle/extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kivo_core/file_ops.hpp"
#include "kivo_formats/archive/zip_reader.hpp"
#include "kivo_sdk/bundle/manifest_json.hpp"
#include "kivo_sdk/bundle/safe_names.hpp"
#include "kivo_sdk/bundle/staged_checks.hpp"
#include "kivo_tactile_calibrator/file_io.hpp"
#include "storage_errors.hpp"

namespace kivo_sdk::bundle {

namespace fs = std::filesystem;
namespace zip = kivo_formats::archive;
using detail::internal_error;
using detail::invalid_data_error;

namespace {

// Size of the one copy buffer, 1 << 20 = 1,048,576 bytes; larger entries pass through it in
// several rounds.
constexpr std::size_t kStageChunk = std::size_t{1} << 20;

std::string sys_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// Sole owner of a file descriptor, with -1 meaning none. It can be moved but not copied, so each
// descriptor is closed once.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // Swapping hands the old descriptor to the right-hand side, whose destructor closes it. With a
  // temporary on the right that happens at the end of the statement, which is how open_dirs lets
  // go of each parent as it descends.
  OwnedFd& operator=(OwnedFd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// The bundle file as the zip reader's source, read with pread.
class FdSource final : public zip::ZipSource {
 public:
  FdSource(OwnedFd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}
  std::uint64_t size() const noexcept override { return size_; }
  // Fills the whole span or fails. pread may return fewer bytes than asked, so the loop carries on
  // from offset + done, and a zero return before the span is full means the file is shorter than
  // expected. An empty span succeeds without a read.
  zip::ZipResult<kivo::Unit> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::pread(fd_.get(), out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return kivo::err(zip::ZipError::Io{sys_text(errno)});
      if (n == 0) return kivo::err(zip::ZipError::Io{"file ends early"});
      done += static_cast<std::size_t>(n);
    }
    return kivo::Unit{};
  }

 private:
  OwnedFd fd_;
  std::uint64_t size_;
};

kivo::Result<std::shared_ptr<const zip::ZipSource>, SdkError> open_bundle(const fs::path& bundle) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. Both kinds of file are then turned away by the
  // regular-file test below.
  const int fd = ::open(bundle.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // Saved at once, because building the message can overwrite errno.
    const int e = errno;
    if (e == ENOENT)
      return kivo::err(detail::path_not_found_error(fmt::format("bundle not found: {}", bundle.string())));
    return kivo::err(internal_error(fmt::format("failed to open {}: {}", bundle.string(), sys_text(e))));
  }
  OwnedFd owned(fd);
  struct stat st {};
  // Type and size come from the open descriptor, not the path, so they describe the very file that
  // is read later even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0)
    return kivo::err(internal_error(fmt::format("failed to open {}: {}", bundle.string(), sys_text(errno))));
  if (!S_ISREG(st.st_mode))
    return kivo::err(internal_error(fmt::format("failed to open {}: not a regular file", bundle.string())));
  return std::shared_ptr<const zip::ZipSource>(
      std::make_shared<FdSource>(std::move(owned), static_cast<std::uint64_t>(st.st_size)));
}

// Whether the entry's recorded Unix type is one a bundle may hold: none, a
// regular file or a directory (never a link, device, FIFO or socket).
bool plain_type(const zip::ZipEntry& e) {
  if (!e.unix_mode) return true;
  // Keeps only the file-type bits: 0100644 gives 0100000 and passes, while a link's 0120777 gives
  // 0120000 and is refused.
  const std::uint32_t type = *e.unix_mode & 0170000;
  return type == 0 || type == 0100000 || type == 0040000;
}

// Splits at each slash and keeps empty parts: "devices/a/x" gives three parts, an empty string
// gives one empty part, and a trailing slash adds an empty part at the end.
std::vector<std::string> split_components(std::string_view rel) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The test is <= so that the text after the last slash is taken too. For "user", end becomes 4
  // and start 5, which ends the loop after one part.
  while (start <= rel.size()) {
    std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    out.emplace_back(rel.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Whether `dest` lies below `root`, component by component.
bool within(const fs::path& root, const fs::path& dest) {
  auto r = root.begin();
  auto d = dest.begin();
  for (; r != root.end(); ++r, ++d) {
    if (d == dest.end() || *r != *d) return false;
  }
  // A path equal to the root has no component left here and does not count as below it.
  return d != dest.end();
}

// Opens (making what is missing, mode 0700) the directories `parts` below
// the directory `root`, one component at a time and never through a link.
kivo::Result<OwnedFd, int> open_dirs(int root, std::span<const std::string> parts) {
  OwnedFd cur;
  int at = root;
  for (const std::string& part : parts) {
    // An existing name is accepted for now; if it is a link or a plain file, the openat below
    // refuses it.
    if (::mkdirat(at, part.c_str(), 0700) != 0 && errno != EEXIST) return kivo::err(errno);
    const int next = ::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return kivo::err(errno);
    // Closes the previous level, which is no longer needed once the next one is open. The root
    // itself is held only as a plain number and stays open.
    cur = OwnedFd(next);
    at = next;
  }
  // With no parts to walk, as for a file at the top level, the caller gets a duplicate of the root
  // descriptor, so closing the result leaves the root open for later entries.
  if (cur.get() < 0) {
    const int dup = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return kivo::err(errno);
    cur = OwnedFd(dup);
  }
  return cur;
}

// A zip error met while reading an entry's data: the archive's fault
// (InvalidData) unless the bundle file itself could not be read.
SdkError extract_error(const zip::ZipError& e) {
  const std::string text = fmt::format("failed to extract zip entry: {}", e.to_string());
  if (e.is<zip::zip_error::Io>()) return internal_error(text);
  return invalid_data_error(text);
}

SdkError entry_too_large() { return invalid_data_error("zip entry exceeds user data bundle size limits"); }

// State carried across the entries of one extraction: the paths already taken, the bytes written
// so far and the shared buffer. It holds the reader and the limits by reference, so both must
// outlive it.
struct Extraction {
  const zip::ZipReader& zip;
  const ExtractLimits& limits;
  fs::path root;  // canonical staging
  OwnedFd root_fd;
  // Holds the cleaned relative paths rather than the raw names, so two spellings that clean to the
  // same path count as duplicates.
  std::set<std::string> seen{};
  std::uint64_t total = 0;
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(kStageChunk);

  // Copies at most `room` + 1 bytes of the entry into `out`; the count.
  kivo::Result<std::uint64_t, SdkError> copy(zip::ZipEntryReader& in, int out, std::uint64_t room,
                                             const fs::path& dest) {
    std::uint64_t copied = 0;
    while (copied <= room) {
      // Asks for one byte past the room so that an oversized entry shows itself. With a room of 50
      // at most 51 bytes are copied, and a count of 51 tells the caller that the limit is broken
      // without unpacking the rest.
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), room + 1 - copied));
      auto n = in.read(std::span(buf).first(want));
      if (!n) return kivo::err(extract_error(n.error()));
      if (*n == 0) break;
      std::size_t done = 0;
      // write may take only part of the data, so the rest is sent again until the whole chunk is
      // out.
      while (done < *n) {
        const ssize_t w = kivo_core::file_ops().write(out, buf.data() + done, *n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0)
          return kivo::err(
              internal_error(fmt::format("failed to extract zip entry: {}: {}", dest.string(), sys_text(errno))));
        done += static_cast<std::size_t>(w);
      }
      copied += *n;
    }
    return copied;
  }

  // Handles one entry in a fixed order: open it, check its name and type, claim its path, and only
  // then touch the disk. An error ends the extraction and leaves what was already written in
  // staging.
  kivo::Result<kivo::Unit, SdkError> entry(std::size_t index) {
    const zip::ZipEntry& e = zip.entries()[index];
    // The entry's header against the directory, its method and encryption.
    const std::uint64_t room =
        std::min(limits.max_entry_bytes, limits.max_total_bytes - std::min(total, limits.max_total_bytes));
    // The room is the smaller of the entry limit and what is left of the total. With limits of 100
    // and 250 and 200 bytes already written, it is min(100, 50) = 50. The inner min keeps the
    // unsigned subtraction from wrapping.
    auto reader = zip.open_entry(index, room);
    if (!reader)
      return kivo::err(
          invalid_data_error(fmt::format("failed to read zip entry {}: {}", index, reader.error().to_string())));

    const std::optional<std::string> rel = safe_relative_path(e.name);
    if (!rel || !plain_type(e)) return kivo::err(invalid_data_error(fmt::format("unsafe zip entry: {}", e.name)));
    // A name that cleans to nothing stands for the staging root itself, which already exists.
    if (rel->empty()) return kivo::Unit{};
    const std::vector<std::string> parts = split_components(*rel);
    // The first component decides: only the manifest, "devices" and "user" may appear at the top
    // level.
    if (parts.front() != kManifestEntry && parts.front() != "devices" && parts.front() != "user")
      return kivo::err(invalid_data_error(fmt::format("unexpected zip entry: {}", e.name)));
    const fs::path dest = root / *rel;
    if (!within(root, dest)) return kivo::err(invalid_data_error(fmt::format("zip entry escapes staging: {}", e.name)));
    // insert reports false when the path is already in the set. Directory entries are recorded
    // too, so a file and a directory cannot claim the same path.
    if (!seen.insert(*rel).second) return kivo::err(invalid_data_error(fmt::format("duplicate zip entry: {}", e.name)));

    if (e.is_directory) {
      auto dir = open_dirs(root_fd.get(), parts);
      if (!dir)
        return kivo::err(internal_error(fmt::format("failed to create {}: {}", dest.string(), sys_text(dir.error()))));
      return kivo::Unit{};
    }
    // Makes the parents on demand, since a zip need not list a directory before the files in it.
    auto parent = open_dirs(root_fd.get(), std::span(parts).first(parts.size() - 1));
    if (!parent)
      return kivo::err(internal_error(
          fmt::format("failed to create {}: {}", dest.parent_path().string(), sys_text(parent.error()))));
    // O_EXCL demands a new name, so nothing already in staging is overwritten or opened. Working
    // from the parent's descriptor keeps the earlier components from being looked up again.
    const int fd = ::openat(parent->get(), parts.back().c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0)
      return kivo::err(internal_error(fmt::format("failed to create {}: {}", dest.string(), sys_text(errno))));
    auto copied = copy(*reader, fd, room, dest);
    // Closed before the copy result is examined, so the descriptor is released on the failure path
    // too.
    const bool closed = kivo_core::file_ops().close(fd) == 0;
    if (!copied) return kivo::err(std::move(copied).error());
    total += *copied;
    // The extra byte from copy trips this test: 200 written plus 51 copied is 251, above a total
    // of 250.
    if (*copied > limits.max_entry_bytes || total > limits.max_total_bytes) return kivo::err(entry_too_large());
    if (!closed)
      return kivo::err(
          internal_error(fmt::format("failed to extract zip entry: {}: {}", dest.string(), sys_text(errno))));
    return kivo::Unit{};
  }
};

}  // namespace

kivo::Result<kivo::Unit, SdkError> extract_bundle_entries(const fs::path& bundle, const fs::path& staging,
                                                          const ExtractLimits& limits) {
  auto source = KIVO_TRY(open_bundle(bundle));
  auto zip = zip::ZipReader::open_source(std::move(source), zip::ZipReader::Limits{limits.max_entries});
  if (!zip) {
    const zip::ZipError& e = zip.error();
    // A name no path can carry.
    if (e.is<zip::zip_error::NameHasNul>() || e.is<zip::zip_error::NameNotUtf8>())
      return kivo::err(invalid_data_error(fmt::format("unsafe zip entry: {}", e.to_string())));
    return kivo::err(invalid_data_error(fmt::format("failed to read bundle zip: {}", e.to_string())));
  }
  std::error_code ec;
  // Resolves links in the staging path first, because the open below refuses a link as its last
  // component.
  const fs::path root = fs::canonical(staging, ec);
  if (ec) return kivo::err(internal_error(fmt::format("failed to canonicalize staging: {}", ec.message())));
  const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root_fd < 0) return kivo::err(internal_error(fmt::format("failed to canonicalize staging: {}", sys_text(errno))));
  Extraction x{*zip, limits, root, OwnedFd(root_fd)};
  for (std::size_t i = 0; i < zip->entries().size(); ++i) KIVO_TRY(x.entry(i));
  return kivo::Unit{};
}

kivo::Result<BundleManifest, SdkError> extract_user_data_bundle(const fs::path& bundle, const fs::path& staging,
                                                                const ExtractLimits& limits) {
  KIVO_TRY(extract_bundle_entries(bundle, staging, limits));
  // Read back from staging under the same size cap as any entry. A bundle without a manifest fails
  // here, not during extraction.
  auto text = kivo_tactile_calibrator::read_regular_file(staging / kManifestEntry, limits.max_entry_bytes);
  if (!text)
    return kivo::err(
        invalid_data_error(fmt::format("failed to read manifest: {}", describe_read_failure(text.error()))));
  auto manifest = parse_manifest(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
  if (!manifest) return kivo::err(invalid_data_error(fmt::format("failed to parse manifest: {}", manifest.error())));
  KIVO_TRY(check_staged_manifest(*manifest, staging));
  // Moved explicitly, since the manifest sits inside the result object and would otherwise be
  // copied.
  return std::move(*manifest);
}

}  // namespace kivo_sdk::bundle
