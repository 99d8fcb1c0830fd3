// Shared helpers of the tactile calibrator's tests: bags, files of a chosen
// size and kind, and a writer run in a child process that is killed.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "kivo_tactile_calibrator/calibration_bag.hpp"
#include "kivo_testing/killed_writer.hpp"

namespace kivo_tactile_calibrator::testing {

namespace fs = std::filesystem;

// A valid bag of n frames: t = 0.01 i, qpos j 0.01 + offset, pressure 0.5
// but for taxel 3 of the first frame, NaN (a taxel without a reading).
inline CalibrationBag make_bag(std::uint32_t n, double offset = 0.0) {
  CalibrationBag b;
  b.pose = "claw_curl";
  b.hand_side = "left";
  b.recorded_at = "2026-05-14T08:15:30Z";
  b.frames = n;
  for (std::uint32_t i = 0; i < n; ++i) b.t.push_back(0.01 * i);
  for (std::size_t j = 0; j < n * kJoints; ++j) b.qpos.push_back(static_cast<double>(j) * 0.01 + offset);
  b.pressure.assign(n * kTaxels, 0.5f);
  if (n > 0) b.pressure[3] = std::numeric_limits<float>::quiet_NaN();
  return b;
}

// Bags compared bit for bit (NaN taxels included).
inline bool same_bits(const CalibrationBag& a, const CalibrationBag& b) {
  return encode_calibration_bag(a) == encode_calibration_bag(b);
}

// The display text of a failure, "ok" for a success.
template <class T>
std::string error_text(const TactileResult<T>& r) {
  return r.ok() ? "ok" : r.error().to_string();
}

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  const std::string s = read_text(p);
  return {s.begin(), s.end()};
}

inline void write_bytes(const fs::path& p, std::span<const std::uint8_t> bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void write_text(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// A file of `size` zero bytes that takes no disk space.
inline void make_sparse(const fs::path& p, std::uint64_t size) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    (void)::ftruncate(fd, static_cast<off_t>(size));
    ::close(fd);
  }
}

// Names in `dir` (not recursive) ending with ".tmp".
inline std::vector<std::string> temp_files_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".tmp")) out.push_back(name);
  }
  return out;
}

using kivo_testing::run_and_kill_writer;

}  // namespace kivo_tactile_calibrator::testing
