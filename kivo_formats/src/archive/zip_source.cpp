/*
 * Gives the zip reader random access to an archive's bytes, from a regular file or from memory.
 * Both sources share one contract: read_at fills the whole output span or returns an error, so
 * callers never handle short reads. The size is fixed when the source is made, and callers check
 * their ranges against it. Sources are handed out as shared pointers to const, which lets several
 * readers use one.
 */
#include "kivo_formats/archive/zip_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace kivo_formats::archive::detail {

namespace {

class FileSource final : public ZipSource {
 public:
  FileSource(int fd, std::uint64_t size, std::string path) : fd_(fd), size_(size), path_(std::move(path)) {}
  // The source owns the descriptor; copying is disabled because two owners would close it twice.
  ~FileSource() override { ::close(fd_); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  std::uint64_t size() const noexcept override { return size_; }
  ZipResult<kivo::Unit> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    std::size_t done = 0;
    while (done < out.size()) {
      // pread leaves the file position alone, so readers sharing the descriptor do not disturb
      // each other. It may return fewer bytes than asked, hence the loop.
      const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return kivo::err(ZipError::Io{fmt::format("read {}: {}", path_, std::strerror(errno))});
      // The file shrank after it was opened.
      if (n == 0) return kivo::err(ZipError::DataOutsideFile{fmt::format("range at offset {}", offset)});
      done += static_cast<std::size_t>(n);
    }
    return kivo::Unit{};
  }

 private:
  int fd_;
  std::uint64_t size_;
  std::string path_;
};

class MemorySource final : public ZipSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint64_t size() const noexcept override { return bytes_.size(); }
  ZipResult<kivo::Unit> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    // Written as a subtraction so that a huge offset cannot overflow the sum.
    if (offset > bytes_.size() || out.size() > bytes_.size() - offset) {
      return kivo::err(ZipError::DataOutsideFile{fmt::format("range at offset {}", offset)});
    }
    // memcpy must not be given null pointers even for zero bytes, and an empty span may hold one.
    if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
    return kivo::Unit{};
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

}  // namespace

ZipResult<std::shared_ptr<const ZipSource>> open_file_source(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kivo::err(ZipError::Io{fmt::format("open {}: {}", path.string(), std::strerror(errno))});
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved because close() may overwrite errno.
    const int e = errno;
    ::close(fd);
    return kivo::err(ZipError::Io{fmt::format("stat {}: {}", path.string(), std::strerror(e))});
  }
  // Pipes and devices have no meaningful st_size and may not support pread.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return kivo::err(ZipError::Io{fmt::format("{} is not a regular file", path.string())});
  }
  return std::shared_ptr<const ZipSource>(
      std::make_shared<FileSource>(fd, static_cast<std::uint64_t>(st.st_size), path.string()));
}

// The bytes are borrowed: they must outlive the source and each reader that shares it.
std::shared_ptr<const ZipSource> memory_source(std::span<const std::uint8_t> bytes) {
  return std::make_shared<MemorySource>(bytes);
}

}  // namespace kivo_formats::archive::detail
