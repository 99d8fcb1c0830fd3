#include "kivo_core/files/atomic_write.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstdint>

#include "kivo_core/file_ops.hpp"
#include "kivo_core/files/uuid.hpp"

namespace kivo_core {

namespace fs = std::filesystem;

namespace {

std::error_code errno_code() { return {errno, std::generic_category()}; }

kivo::Err<ReplaceFailure> fail(ReplaceStep step, std::error_code ec) { return kivo::Err{ReplaceFailure{step, ec}}; }

}  // namespace

// A cleaner that opened the new file before the flock was taken may have
// removed it meanwhile (it saw an unheld temporary): the file then has no
// name left, and is made again.
int create_temporary_file(const fs::path& temp, unsigned mode) {
  FileOps& ops = file_ops();
  for (int attempt = 0;; ++attempt) {
    const int fd =
        ops.open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return -1;
    struct stat st {};
    if (::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &st) != 0 || st.st_nlink > 0 || attempt == 3) return fd;
    ops.close(fd);
  }
}

fs::path temporary_name(const fs::path& target) {
  return target.parent_path() / fmt::format(".{}.{}.tmp", target.filename().string(), random_uuid_hyphenated());
}

int remove_stale_temporaries(const fs::path& target) {
  return remove_stale_temporaries(target.has_parent_path() ? target.parent_path() : fs::path("."),
                                  "." + target.filename().string() + ".", ".tmp");
}

void visit_temporaries(const fs::path& dir, std::string_view prefix, std::string_view suffix,
                       const std::function<void(const fs::path&, TemporaryState)>& visit) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.size() <= prefix.size() + suffix.size() || name.substr(0, prefix.size()) != prefix ||
        name.substr(name.size() - suffix.size()) != suffix)
      continue;
    const fs::path path = dir / std::string(name);
    struct stat linked {};
    if (::lstat(path.c_str(), &linked) != 0) continue;
    if (!S_ISREG(linked.st_mode)) {
      visit(path, TemporaryState::Other);
      continue;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held {};
    // A live writer holds its temporary's flock until it has renamed it.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) visit(path, TemporaryState::Held);
    } else if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &linked) == 0 && held.st_ino == linked.st_ino &&
               held.st_dev == linked.st_dev) {
      visit(path, TemporaryState::Unheld);
    }
    ::close(fd);
  }
  ::closedir(d);
}

int remove_stale_temporaries(const fs::path& dir, std::string_view prefix, std::string_view suffix) {
  int removed = 0;
  visit_temporaries(dir, prefix, suffix, [&](const fs::path& path, TemporaryState state) {
    // What is not one of ours only takes the name: gone all the same.
    if (state != TemporaryState::Held && ::unlink(path.c_str()) == 0) ++removed;
  });
  return removed;
}

kivo::Result<kivo::Unit, ReplaceFailure> replace_file(const fs::path& temp, const fs::path& target,
                                                      std::string_view bytes, ReplaceOptions options) {
  FileOps& ops = file_ops();
  remove_stale_temporaries(target);
  const int fd = create_temporary_file(temp, options.mode);
  if (fd < 0) return fail(ReplaceStep::Create, errno_code());
  // The flock lives on this second descriptor until the rename is done, so
  // that no cleaner takes the temporary between its close and its rename.
  struct Holder {
    int fd;
    ~Holder() {
      if (fd >= 0) ::close(fd);
    }
  } holder{::fcntl(fd, F_DUPFD_CLOEXEC, 0)};

  auto abandon = [&](ReplaceStep step, std::error_code ec) {
    ops.close(fd);
    ops.unlink(temp.c_str());
    return fail(step, ec);
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ops.write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(ReplaceStep::Write, errno_code());
    }
    if (n == 0) return abandon(ReplaceStep::Write, std::make_error_code(std::errc::io_error));
    done += static_cast<std::size_t>(n);
  }
  if (ops.fsync(fd) != 0) return abandon(ReplaceStep::Sync, errno_code());
  if (ops.close(fd) != 0) {
    // A failing close may report a lost write-back; the content is not sure.
    const std::error_code ec = errno_code();
    ops.unlink(temp.c_str());
    return fail(ReplaceStep::Close, ec);
  }
  if (ops.rename(temp.c_str(), target.c_str()) != 0) {
    const std::error_code ec = errno_code();
    ops.unlink(temp.c_str());
    return fail(ReplaceStep::Rename, ec);
  }
  if (options.sync_directory) (void)sync_directory(target.has_parent_path() ? target.parent_path() : fs::path("."));
  return kivo::Unit{};
}

std::error_code sync_directory(const fs::path& dir) {
  FileOps& ops = file_ops();
  const int fd = ops.open(dir.c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return errno_code();
  std::error_code ec;
  if (ops.fsync(fd) != 0) ec = errno_code();
  ops.close(fd);
  return ec;
}

}  // namespace kivo_core
