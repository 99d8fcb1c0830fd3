// kivo-hand-models [--check] <directory>
//
// Builds the right hand's URDF from the default hand skeleton (calibrated
// URDF text of the skeleton's model, re-rooted at the wrist) and the left
// hand's by mirroring it, then writes right_hand.urdf and left_hand.urdf into
// the directory, or with --check compares them with the files there.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_caliber/skeleton.hpp"
#include "kivo_caliber/urdf_mirror.hpp"
#include "kivo_caliber/urdf_reroot.hpp"
#include "kivo_caliber/urdf_writer.hpp"

namespace {

struct Models {
  std::string right;
  std::string left;
};

bool build(Models& out) {
  auto model = kivo_caliber::parse_skeleton_json(kivo_caliber::builtin_skeleton_json(false));
  if (!model.ok()) {
    std::fprintf(stderr, "default skeleton: %s\n", model.error().text().c_str());
    return false;
  }
  auto tx_base = kivo_caliber::generate_calibrated_urdf(model.value());
  if (!tx_base.ok()) {
    std::fprintf(stderr, "calibrated URDF: %s\n", tx_base.error().c_str());
    return false;
  }
  auto right = kivo_caliber::reroot_to_wrist_base(tx_base.value());
  if (!right.ok()) {
    std::fprintf(stderr, "re-root: %s\n", right.error().to_string().c_str());
    return false;
  }
  auto left = kivo_caliber::mirror_urdf_y(right.value());
  if (!left.ok()) {
    std::fprintf(stderr, "mirror: %s\n", left.error().c_str());
    return false;
  }
  out.right = std::move(right).value();
  out.left = std::move(left).value();
  return true;
}

bool read_text(const std::filesystem::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  return static_cast<bool>(out.flush());
}

}  // namespace

constexpr const char* kUsage =
    "usage: kivo-hand-models [--check] <directory>\n"
    "Writes right_hand.urdf and left_hand.urdf into the directory, or with --check\n"
    "compares them with the files there.\n";

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (std::find_if(args.begin(), args.end(), [](std::string_view a) { return a == "--help" || a == "-h"; }) !=
      args.end()) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const bool check = !args.empty() && args.front() == "--check";
  if (check) args.erase(args.begin());
  // A directory is named by the one argument left; anything that looks like an
  // option is a mistake, not a directory to write into.
  if (args.size() != 1 || args.front().starts_with('-')) {
    if (args.size() == 1) std::fprintf(stderr, "kivo-hand-models: unknown option '%s'\n", args.front().data());
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::filesystem::path dir = args.front();
  Models models;
  if (!build(models)) return 1;
  const std::pair<const char*, const std::string*> files[] = {{"right_hand.urdf", &models.right},
                                                              {"left_hand.urdf", &models.left}};
  int status = 0;
  for (const auto& [name, text] : files) {
    const auto path = dir / name;
    if (check) {
      std::string committed;
      if (!read_text(path, committed) || committed != *text) {
        std::fprintf(stderr, "%s differs from what kivo-hand-models writes\n", path.c_str());
        status = 1;
      }
    } else if (!write_text(path, *text)) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      status = 1;
    }
  }
  return status;
}
