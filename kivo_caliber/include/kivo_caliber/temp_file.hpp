// A uniquely named file in the system's temporary directory, readable and
// writable by its owner only, removed when the object goes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "kivo_core/result.hpp"

namespace kivo_caliber {

class TempFile {
 public:
  // A new empty file "kivo-caliber-XXXXXX{suffix}" (mode 0600) in the
  // temporary directory ($TMPDIR, else /tmp); the system's message on failure.
  static kivo::Result<TempFile, std::string> create(std::string_view suffix);

  TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempFile& operator=(TempFile&& o) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  // Replaces the content with `text`, flushed to the file; the system's
  // message on failure.
  kivo::Result<kivo::Unit, std::string> write(std::string_view text) const;
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
  void remove() noexcept;

  std::filesystem::path path_;
};

}  // namespace kivo_caliber
