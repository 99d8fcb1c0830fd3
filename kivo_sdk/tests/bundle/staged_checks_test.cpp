// The checks of a staged bundle that the hostile-bundle table does not reach
// on its own: the bag paths of a run, the staged-file check, what import
// needs staged, the owner rule and the preview items.
#include "kivo_sdk/bundle/staged_checks.hpp"

#include <gtest/gtest.h>

#include "kivo_formats/digest/sha256.hpp"
#include "kivo_sdk/bundle/preview.hpp"
#include "kivo_testing/sdk/bundle_fixture.hpp"

namespace kivo_sdk::bundle {
namespace {

using namespace kivo_sdk::bundle::testing;

// Tests the checks made on a bundle after its manifest is read and its files are staged, and the
// preview list built from the manifest. device_with_bags and steps together build a device whose
// bag paths form a complete run; the tests then spoil one thing at a time. Errors are compared as
// full text, including their "Invalid data" or "Internal error" class, so rewording a message or
// reordering two checks shows up here. Tests that need real files write them to a temporary
// directory, while the path and preview tests touch no disk.
DeviceManifest device_with_bags(std::vector<std::string> paths) {
  DeviceManifest d;
  d.device_sn = "S1";
  for (auto& p : paths) d.bags.push_back({std::move(p), "", 1});
  return d;
}

// Gives the four paths of one run, for run_1 from devices/S1/tactile-runs/run_1/step1_p.bag to
// step4_p.bag. The S1 in them must stay equal to the serial number set by device_with_bags, or the
// paths count as another glove's.
std::vector<std::string> steps(const std::string& run) {
  std::vector<std::string> out;
  for (int s = 1; s <= 4; ++s) out.push_back("devices/S1/tactile-runs/" + run + "/step" + std::to_string(s) + "_p.bag");
  return out;
}

// The check works on paths alone: nothing exists under /stage, and a good run still passes.
TEST(BundleRunBagPaths, ByPath) {
  const fs::path staging = "/stage";
  const auto good = check_run_bag_paths(device_with_bags(steps("run_1")), staging, "run_1");
  ASSERT_TRUE(good.ok()) << good.error().to_string();
  ASSERT_EQ(good->size(), 4u);
  // An entry pairs the full path in the staging directory with the bare filename, and entries keep
  // the manifest's order here.
  EXPECT_EQ((*good)[0], StagedBag(staging / "devices/S1/tactile-runs/run_1/step1_p.bag", "step1_p.bag"));

  // Bags of another run are passed over; "./" components are dropped.
  auto mixed = steps("run_1");
  mixed[0] = "./" + mixed[0];
  mixed.push_back("devices/S1/tactile-runs/run_2/step1_p.bag");
  // Five paths go in and four come out: the one with the leading "./" still counts as step 1, and
  // the bag of run_2 is neither an error nor a result.
  EXPECT_EQ(check_run_bag_paths(device_with_bags(mixed), staging, "run_1").value().size(), 4u);

  struct Case {
    std::string path;
    std::string error;
  };
  // The rows follow the path from left to right: safety first, then the devices folder, the serial
  // number, the tactile-runs folder, the run, the filename and the depth. A path that stops at
  // tactile-runs names no run and is an error, unlike one that names another run. The last row
  // repeats a filename already taken by step 1.
  const Case cases[] = {
      {"../x", "Invalid data: unsafe zip entry: ../x"},
      {"user/x.bag", "Internal error: bag path is outside devices/: user/x.bag"},
      {"devices/S2/tactile-runs/run_1/a.bag",
       "Internal error: bag path does not belong to glove S1: devices/S2/tactile-runs/run_1/a.bag"},
      {"devices/S1/tactile/run_1/a.bag",
       "Internal error: bag path is outside tactile-runs: devices/S1/tactile/run_1/a.bag"},
      {"devices/S1/tactile-runs", "Invalid data: bag path does not belong to run run_1: devices/S1/tactile-runs"},
      {"devices/S1/tactile-runs/run_1", "Invalid data: bag path has no filename: devices/S1/tactile-runs/run_1"},
      {"devices/S1/tactile-runs/run_1/a/b.bag",
       "Invalid data: bag path is too deep: devices/S1/tactile-runs/run_1/a/b.bag"},
      {"devices/S1/tactile-runs/run_1/step1_p.bag", "Internal error: duplicate bag filename in run run_1: step1_p.bag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The bad path is added to a complete run, so the error cannot come from a missing step.
    auto paths = steps("run_1");
    paths.push_back(c.path);
    const auto r = check_run_bag_paths(device_with_bags(paths), staging, "run_1");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.error);
  }

  // The bags of run_2 are passed over, which leaves run_1 with none at all; that has its own
  // message, separate from an incomplete run.
  EXPECT_EQ(check_run_bag_paths(device_with_bags(steps("run_2")), staging, "run_1").error().to_string(),
            "Internal error: present tactile run run_1 has no bag files");
  auto three = steps("run_1");
  // Index 2 is step 3, so steps 1, 2 and 4 remain and the gap lies in the middle.
  three.erase(three.begin() + 2);
  EXPECT_EQ(check_run_bag_paths(device_with_bags(three), staging, "run_1").error().to_string(),
            "Internal error: present tactile run run_1 is incomplete: expected one bag per motion step (step1..step4)");
  // Four steps, but a name that no run directory carries.
  EXPECT_FALSE(check_run_bag_paths(device_with_bags(steps("x_1")), staging, "x_1").ok());
}

TEST(BundleStagedFile, RegularFileWithTheExactDigest) {
  kivo_testing::TempDir dir("kivo_bundle_checks_");
  write_text(dir / "f", "abc");
  const std::string digest =
      kivo_formats::digest::sha256_hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("abc"), 3));
  // On success the check hands back the file's content, here the three bytes of "abc".
  EXPECT_EQ(check_staged_file(dir / "f", digest, "f").value().size(), 3u);
  // The link leads to a file with the right digest, yet it is reported as missing: the check looks
  // at the entry itself and does not follow it.
  fs::create_symlink(dir / "f", dir / "link");
  EXPECT_EQ(check_staged_file(dir / "link", digest, "lbl").error().to_string(),
            "Invalid data: bundle missing lbl: " + (dir / "link").string());
  EXPECT_EQ(check_staged_file(dir / "none", digest, "lbl").error().to_string(),
            "Invalid data: bundle missing lbl: " + (dir / "none").string());
  // Digests are compared as text, so the same value in capitals is a mismatch. The message puts
  // the computed digest first and the expected one second.
  std::string upper = digest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(check_staged_file(dir / "f", upper, "lbl").error().to_string(),
            "Invalid data: lbl sha256 mismatch: " + digest + " != " + upper);
}

TEST(BundleVerifyStaged, WhatImportPublishesMustBeStaged) {
  kivo_testing::TempDir staging("kivo_bundle_checks_");
  BundleManifest m;
  m.user = UserMeta{};
  // The file has not been staged, so the check stops at its absence and the digest given here
  // plays no part.
  m.user->hand_models.left = {ComponentState::Present, std::nullopt, "user/hand-models/left_hand.urdf", "00"};
  EXPECT_EQ(verify_staged_bundle(m, staging.path()).error().to_string(),
            "Internal error: staged hand model missing: " + (staging / "user/hand-models/left_hand.urdf").string());
  // The right hand's file is not staged either, but the error is about the path: the left entry
  // must carry the left hand's fixed path, and that is tested before the file is looked for.
  m.user->hand_models.left.path = "user/hand-models/right_hand.urdf";
  EXPECT_EQ(verify_staged_bundle(m, staging.path()).error().to_string(),
            "Invalid data: hand model path user/hand-models/right_hand.urdf does not match expected "
            "user/hand-models/left_hand.urdf");
  m.user->hand_models.left.path.reset();
  EXPECT_EQ(verify_staged_bundle(m, staging.path()).error().to_string(),
            "Internal error: present hand_model.left missing path");
  // Below version 3 the section is not looked at.
  m.manifest_version = 2;
  EXPECT_TRUE(verify_staged_bundle(m, staging.path()).ok());

  // Back at version 3 the user section is absent, and this check accepts that;
  // check_manifest_version is the one that refuses it.
  m.manifest_version = 3;
  m.user.reset();
  DeviceManifest d;
  d.device_sn = "S1";
  d.tactile.model = {ComponentState::Present, std::nullopt, "a", "b", std::nullopt};
  m.devices.push_back(d);
  // Neither model file is staged yet, and contact.npz is the one reported first. The names are
  // fixed and do not come from the manifest.
  EXPECT_EQ(
      verify_staged_bundle(m, staging.path()).error().to_string(),
      "Internal error: staged tactile model file missing: " + (staging / "devices/S1/tactile/contact.npz").string());
  write_text(staging / "devices/S1/tactile/contact.npz", "n");
  write_text(staging / "devices/S1/tactile/contact.safetensors", "s");
  // One-byte files are enough to pass, so this step does not parse the model; it wants both files
  // in place.
  EXPECT_TRUE(verify_staged_bundle(m, staging.path()).ok());
  // The run name is taken as a path segment, so ".." is refused instead of leading out of the runs
  // folder.
  m.devices[0].tactile.runs.push_back({ComponentState::Present, std::nullopt, "..", std::nullopt});
  EXPECT_EQ(verify_staged_bundle(m, staging.path()).error().to_string(), "Invalid data: unsafe path segment: ..");
}

TEST(BundleOwner, DisplayNameNeededForANamedUser) {
  EXPECT_TRUE(check_bundle_owner({"", "", true}).ok());
  EXPECT_TRUE(check_bundle_owner({"u1", " Ann ", false}).ok());
  // The list includes a tab followed by U+3000, the ideographic space, so trimming ASCII blanks
  // alone would not be enough.
  for (const char* blank : {"", "   ", "\t\u3000"}) {
    const auto r = check_bundle_owner({"u1", blank, false});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "Internal error: bundle owner display_name must not be empty");
  }
}

// The reason defaults to none, which keeps the rows for present items short.
BundleItemReport report_item(std::string key, std::optional<std::string> sn, std::optional<std::string> detail,
                             ComponentState state, std::optional<ComponentReason> reason = std::nullopt) {
  return {std::move(key), std::move(sn), std::move(detail), state, reason};
}

TEST(BundlePreviewItems, InManifestOrder) {
  using S = ComponentState;
  using R = ComponentReason;
  BundleManifest m;
  m.user = UserMeta{};
  m.user->hand_models.left = {S::Present, std::nullopt, "user/hand-models/left_hand.urdf", "00"};
  m.user->hand_models.right = {S::Missing, R::FileMissing, std::nullopt, std::nullopt};
  DeviceManifest a;
  // The first device is named B and the second A, so a list sorted by serial number would not
  // match the expected one.
  a.device_sn = "B";
  a.tactile.params.sensitivity = 0.5;
  a.tactile.model = {S::Missing, R::IncompletePair, std::nullopt, std::nullopt, std::nullopt};
  // A run gives one item with its name as detail, whether present or skipped. The second device
  // has no runs and still gets a single missing item without a name.
  a.tactile.runs = {{S::Present, std::nullopt, "run_1", ""}, {S::Skipped, R::InvalidBagContract, "run_2", ""}};
  DeviceManifest b;
  b.device_sn = "A";
  m.devices = {a, b};
  const std::vector<BundleItemReport> want = {
      report_item("hand_model.left", std::nullopt, "user/hand-models/left_hand.urdf", S::Present),
      report_item("hand_model.right", std::nullopt, std::nullopt, S::Missing, R::FileMissing),
      report_item("tactile.model", "B", std::nullopt, S::Missing, R::IncompletePair),
      report_item("tactile.params", "B", std::nullopt, S::Present),
      report_item("tactile.run", "B", "run_1", S::Present),
      report_item("tactile.run", "B", "run_2", S::Skipped, R::InvalidBagContract),
      report_item("tactile.model", "A", std::nullopt, S::Missing),
      report_item("tactile.params", "A", std::nullopt, S::Missing, R::ParamMissing),
      report_item("tactile.run", "A", std::nullopt, S::Missing),
  };
  EXPECT_EQ(build_preview_items(m), want);

  // Below version 3: no user items; present legacy profiles by name first.
  m.manifest_version = 2;
  // The user section set above is still in the manifest, so its absence from the expected list
  // comes from the version number alone.
  m.devices = {b};
  // Profile m is missing and gives no item. The present ones, a and z, are listed as skipped ahead
  // of the tactile items, and being the active profile does not move z to the front.
  m.devices[0].ik = IkMeta{"z",
                           false,
                           {{"z", {S::Present, std::nullopt, "z.urdf", std::nullopt}},
                            {"m", {S::Missing, R::FileMissing, std::nullopt, std::nullopt}},
                            {"a", {S::Present, std::nullopt, "a.urdf", std::nullopt}}}};
  const std::vector<BundleItemReport> legacy = {
      report_item("hand_model.legacy.a", "A", "a.urdf", S::Skipped, R::LegacyIkIgnored),
      report_item("hand_model.legacy.z", "A", "z.urdf", S::Skipped, R::LegacyIkIgnored),
      report_item("tactile.model", "A", std::nullopt, S::Missing),
      report_item("tactile.params", "A", std::nullopt, S::Missing, R::ParamMissing),
      report_item("tactile.run", "A", std::nullopt, S::Missing),
  };
  EXPECT_EQ(build_preview_items(m), legacy);
}

}  // namespace
}  // namespace kivo_sdk::bundle
