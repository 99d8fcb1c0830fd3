// A HOME tree of user calibration data for the bundle tests: hand models,
// parameter files, contact models and tactile runs with their bags, and a
// reader of the bundle an export wrote.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kivo_formats/archive/zip_reader.hpp"
#include "kivo_sdk/bundle/manifest_json.hpp"
#include "kivo_sdk/devices/kivo_glove/model/builtin_models.hpp"
#include "kivo_sdk/home/layout.hpp"
#include "kivo_tactile_calibrator/calibration_bag.hpp"
#include "kivo_testing/sdk/storage_test_util.hpp"
#include "kivo_testing/tactile_calibrator/model_fixtures.hpp"

namespace kivo_sdk::bundle::testing {

namespace fs = std::filesystem;
namespace tc = kivo_tactile_calibrator;
using kivo_sdk::testing::write_text;

// A hand model the glove's IK takes: the built-in URDF of `side`, told apart
// from others by `tag` in a comment.
inline std::string usable_urdf(home::HandSide side, std::string_view tag = "") {
  const auto hand = side == home::HandSide::Right ? Handedness::Right : Handedness::Left;
  return std::string(devices::kivo_glove::model::builtin_hand_urdf(hand)) + "\n<!-- " + std::string(tag) + " -->\n";
}

// The two files of a contact model the loader takes, told apart by `sn`.
struct ContactModelBytes {
  std::vector<std::uint8_t> safetensors;
  std::vector<std::uint8_t> npz;
};
inline ContactModelBytes loadable_model(const std::string& sn) {
  namespace tct = kivo_tactile_calibrator::testing;
  const float bias = sn.empty() ? 0.f : static_cast<float>(static_cast<unsigned char>(sn.back()) % 7);
  // Made once: the archive's entries carry the time they were written, and
  // the tests compare the bytes a bundle holds with these.
  static const std::vector<std::uint8_t> npz = tct::FixtureNpz{}.bytes();
  return {tct::safetensors_bytes(tct::mlp_tensors(bias)), npz};
}

inline std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

inline tc::CalibrationBag valid_bag(std::uint32_t frames, std::string pose = "fist") {
  tc::CalibrationBag b;
  b.pose = std::move(pose);
  b.hand_side = "left";
  b.recorded_at = "2026-12-19T07:00:00Z";
  b.frames = frames;
  b.t.reserve(frames);
  for (std::uint32_t i = 0; i < frames; ++i) b.t.push_back(0.01 * i);
  b.qpos.resize(std::size_t{frames} * 20);
  b.pressure.resize(std::size_t{frames} * 744);
  for (std::size_t i = 0; i < b.qpos.size(); ++i) b.qpos[i] = 0.001 * static_cast<double>(i % 997);
  for (std::size_t i = 0; i < b.pressure.size(); ++i)
    b.pressure[i] = static_cast<float>((i * 2654435761u) % 4096) / 64.f;
  return b;
}

// The data of one user (the default user for the empty id) under the home.
class UserData {
 public:
  explicit UserData(std::string user_id) : id_(std::move(user_id)) {}

  const std::string& id() const { return id_; }
  fs::path base() const { return home::user_base_dir(id_).value(); }

  void hand_model(home::HandSide side, const std::string& urdf) const {
    write_text(home::user_hand_model_file(id_, side).value(), urdf);
  }
  // `value` as TOML: "2" or "0.5".
  void sensitivity(const std::string& sn, const std::string& value) const {
    write_text(base() / "params" / (sn + ".toml"), "[algorithms.tactile_binary]\nsensitivity = " + value + "\n");
  }
  void model(const std::string& sn, bool complete = true) const {
    const fs::path dir = home::user_contact_model_files(id_, sn).value().dir;
    const ContactModelBytes m = loadable_model(sn);
    write_text(dir / "contact.safetensors", text_of(m.safetensors));
    write_text(dir / "contact.npz", text_of(m.npz));
    if (complete) write_text(dir / "contact.json", "{\"format_version\": 1}");
  }
  fs::path run_dir(const std::string& sn, const std::string& run) const {
    return home::user_calibration_data_dir(id_, sn).value() / run;
  }
  // One bag per step 1..4 of `frames` frames; the bag of `bad_step` (if
  // any) fails the contract.
  void run(const std::string& sn, const std::string& run, std::uint32_t frames = 3, int bad_step = 0) const {
    const char* poses[] = {"fist", "open", "pinch", "flat"};
    for (int step = 1; step <= 4; ++step) {
      tc::CalibrationBag b = valid_bag(frames, poses[step - 1]);
      if (step == bad_step) b.tactile_cols = 32;
      const fs::path path = run_dir(sn, run) / ("step" + std::to_string(step) + "_" + b.pose + ".bag");
      ASSERT_TRUE(tc::write_calibration_bag(path, b).ok());
    }
  }

 private:
  std::string id_;
};

// A bundle as a reader sees it.
struct ReadBundle {
  std::vector<std::string> names;  // in archive order
  std::map<std::string, std::string> entries;
  BundleManifest manifest;
  std::string manifest_text;
};

inline ReadBundle read_bundle(const fs::path& path) {
  ReadBundle out;
  auto zip = kivo_formats::archive::ZipReader::open(path);
  EXPECT_TRUE(zip.ok()) << path;
  if (!zip.ok()) return out;
  for (std::size_t i = 0; i < zip->entries().size(); ++i) {
    const auto& e = zip->entries()[i];
    EXPECT_EQ(e.method, static_cast<std::uint16_t>(kivo_formats::archive::ZipMethod::Deflate)) << e.name;
    auto bytes = zip->read_entry(i, kMaxEntryBytes).value();
    out.names.push_back(e.name);
    out.entries[e.name] = std::string(bytes.begin(), bytes.end());
  }
  out.manifest_text = out.entries[std::string(kManifestEntry)];
  auto m = parse_manifest(out.manifest_text);
  EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error());
  if (m.ok()) out.manifest = *m;
  return out;
}

// Sets TMPDIR while it lives.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const fs::path& dir) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~ScopedTmpdir() {
    if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> old_;
};

// The names of the files directly in `dir`.
inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Every path below `dir`, relative to it, sorted.
inline std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    out.push_back(fs::relative(it->path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kivo_sdk::bundle::testing
