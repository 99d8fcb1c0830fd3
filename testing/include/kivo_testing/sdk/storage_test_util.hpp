// Shared helpers of the storage tests: a private HOME for each test and a
// file-operations fake that fails a chosen call.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kivo_core/file_ops.hpp"
#include "kivo_sdk/error/sdk_error.hpp"
#include "kivo_sdk/home/home_env.hpp"
#include "kivo_testing/faulty_file_ops.hpp"
#include "kivo_testing/temp_dir.hpp"

namespace kivo_sdk::testing {

namespace fs = std::filesystem;

// A fresh directory the SDK takes as its home directory while it lives (in
// place of $HOME, which stays as it is); removed afterwards.
class TempHome {
 public:
  TempHome() : dir_("kivo_sdk_home_"), home_(dir_.path().string()) {}

  const fs::path& path() const { return dir_.path(); }
  fs::path sdk() const { return path() / ".kivo" / "sdk"; }
  fs::path users() const { return sdk() / "users"; }

 private:
  kivo_testing::TempDir dir_;
  home::ScopedHomeEnv home_;
};

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Files in `dir` (not recursive) whose name ends with ".tmp".
inline std::vector<std::string> temp_files_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() >= 4 && name.ends_with(".tmp")) out.push_back(name);
  }
  return out;
}

using kivo_core::FileOps;
using kivo_core::ScopedFileOps;
using kivo_testing::FaultyFileOps;
using kivo_testing::file_call_name;
using kivo_testing::FileCall;

inline std::string io_error_text() { return std::error_code(EIO, std::generic_category()).message(); }

// Display names no user may have, with the fault that refuses each.
struct UnusableDisplayName {
  const char* name;
  std::string display_name;
  std::string fault;
};
inline std::vector<UnusableDisplayName> unusable_display_names() {
  return {
      {"NUL", std::string("A\0B", 3), "contains a control character"},
      {"escape", "A\x1b[2JB", "contains a control character"},
      {"C1 control",
       "A\xC2\x85"
       "B",
       "contains a control character"},
      {"100000 characters", std::string(100000, 'x'), "is longer than 256 characters"},
      {"257 characters", std::string(256, 'x') + "\xC3\xA9", "is longer than 256 characters"},
  };
}

}  // namespace kivo_sdk::testing
