// Export of a user's data: what is collected from the user's directories, the
// archive, the path rules and the replacement of an existing export file.
#include "kivo_sdk/bundle/export.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <functional>

#include <cstdlib>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "kivo_formats/digest/sha256.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/users/user_ops.hpp"
#include "kivo_testing/sdk/bundle_fixture.hpp"

namespace kivo_sdk::bundle {
namespace {

using namespace kivo_sdk::bundle::testing;
using kivo_sdk::testing::FaultyFileOps;
using kivo_sdk::testing::FileCall;
using kivo_sdk::testing::read_text;
using kivo_sdk::testing::ScopedFileOps;
using kivo_sdk::testing::TempHome;

// Hashes exactly bytes.size() bytes, so zero bytes inside binary content are covered too.
std::string sha_of(const std::string& bytes) {
  return kivo_formats::digest::sha256_hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// Builds an expected report line. Passing {} for the serial or the detail means none, as for the
// hand models, which belong to no device.
BundleItemReport item(std::string key, std::optional<std::string> sn, std::optional<std::string> detail,
                      ComponentState state, std::optional<ComponentReason> reason = std::nullopt) {
  return {std::move(key), std::move(sn), std::move(detail), state, reason};
}

// Gives each test its own home directory with an empty "out" directory in it for the exports.
// Tests fill in data through UserData, call run(), then compare the report, the archive read back
// and the names left in the output directory.
class BundleExport : public ::testing::Test {
 protected:
  // The body runs after the members are built, so home already has its path here.
  BundleExport() { fs::create_directories(out_dir()); }

  fs::path out_dir() const { return home.path() / "out"; }
  users::UserInfo make_user(const std::string& name) {
    return users::create_user(name, std::nullopt, std::nullopt).value();
  }
  kivo::Result<UserDataExportReport, SdkError> run(const std::string& user_id, const fs::path& path) {
    return export_user_data(user_id, path);
  }

  // Must stay above default_user: members are built in this order, so the temporary home is in
  // place before the user data object is made.
  TempHome home;
  UserData default_user{""};
};

// A component its loader or setter would refuse is refused by the export,
// which then writes no bundle.
TEST_F(BundleExport, AComponentTheSdkCannotUseIsRefused) {
  // spoil changes one component of a user whose data was just exported without error, so the
  // refusal can only come from that change.
  struct Case {
    const char* name;
    std::function<void(UserData&)> spoil;
    std::string error;  // the head of the error text
  };
  // Only the head of each message is fixed here; loaders add their own details after it. The
  // sensitivity is shown as a parsed number, so the text -5.0 is reported as -5.
  const Case cases[] = {
      {"corrupt contact.npz",
       [](UserData& d) {
         write_text(home::user_contact_model_files(d.id(), "GL-1").value().dir / "contact.npz", "not an archive");
       },
       "Invalid data: invalid tactile model for GL-1: "},
      {"20-byte hand model", [](UserData& d) { d.hand_model(home::HandSide::Right, "<robot name=\"x\"/>  "); },
       "Invalid data: invalid hand_model.right: "},
      {"sensitivity -5", [](UserData& d) { d.sensitivity("GL-1", "-5.0"); },
       "Invalid data: invalid tactile sensitivity for GL-1: -5"},
      {"sensitivity 0", [](UserData& d) { d.sensitivity("GL-1", "0"); },
       "Invalid data: invalid tactile sensitivity for GL-1: 0"},
  };
  // One user serves all cases. Each round writes every component again, which overwrites what the
  // case before it spoiled.
  const users::UserInfo ann = make_user("Ann");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserData data(ann.user_id);
    data.hand_model(home::HandSide::Left, usable_urdf(home::HandSide::Left, "left"));
    data.hand_model(home::HandSide::Right, usable_urdf(home::HandSide::Right, "right"));
    data.model("GL-1");
    data.sensitivity("GL-1", "0.75");
    const fs::path out = out_dir() / "ann.zip";
    // Proves the data is good before it is spoiled. The file is then removed, or the check at the
    // end that no bundle exists would find this one.
    ASSERT_TRUE(run(ann.user_id, out).ok());
    fs::remove(out);
    c.spoil(data);
    const auto refused = run(ann.user_id, out);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().to_string().starts_with(c.error)) << refused.error().to_string();
    EXPECT_EQ(refused.error().name(), "InvalidData");
    EXPECT_FALSE(fs::exists(out));
  }
}

// GL-2 is a full device and GL-1 has a sensitivity only, so one export shows both present and
// missing components. GL-2 is written first, yet the report and manifest must list GL-1 before it.
TEST_F(BundleExport, PacksModelsSensitivityAndTheNewestCompleteRun) {
  const users::UserInfo ann = make_user("Ann");
  UserData data(ann.user_id);
  data.hand_model(home::HandSide::Left, usable_urdf(home::HandSide::Left, "left"));
  data.hand_model(home::HandSide::Right, usable_urdf(home::HandSide::Right, "right"));
  data.model("GL-2");
  data.sensitivity("GL-2", "0.75");
  data.run("GL-2", "run_1");
  data.run("GL-2", "run_2", 5);
  // The highest number, but not a complete run because of its name, so run_2 must be chosen.
  data.run("GL-2", "run_3.partial");
  data.sensitivity("GL-1", "2");  // an integer, written as 2.0

  const fs::path out = out_dir() / "ann.zip";
  const auto report = run(ann.user_id, out);
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_EQ(report->export_path, out.string());
  EXPECT_EQ(report->user_id, ann.user_id);
  EXPECT_EQ(report->display_name, "Ann");
  EXPECT_EQ(report->device_sns, (std::vector<std::string>{"GL-1", "GL-2"}));
  const fs::path models = data.base() / "models";
  const std::string model_dir = home::user_contact_model_files(ann.user_id, "GL-2").value().dir.string();
  const std::string gl1_model_dir = home::user_contact_model_files(ann.user_id, "GL-1").value().dir.string();
  // The order is part of the check: the two hand models, then model, params and run for each
  // serial. The detail of a model is its directory even when the model is missing, while a run
  // shows its name only when one was found.
  EXPECT_EQ(report->items,
            (std::vector<BundleItemReport>{
                item("hand_model.left", {}, (models / "left_hand.urdf").string(), ComponentState::Present),
                item("hand_model.right", {}, (models / "right_hand.urdf").string(), ComponentState::Present),
                item("tactile.model", "GL-1", gl1_model_dir, ComponentState::Missing, ComponentReason::IncompletePair),
                item("tactile.params", "GL-1", {}, ComponentState::Present),
                item("tactile.run", "GL-1", {}, ComponentState::Missing),
                item("tactile.model", "GL-2", model_dir, ComponentState::Present),
                item("tactile.params", "GL-2", {}, ComponentState::Present),
                item("tactile.run", "GL-2", "run_2", ComponentState::Present),
            }));

  const ReadBundle b = read_bundle(out);
  ASSERT_FALSE(b.names.empty());
  // The manifest has to be the first entry. The order of the others is left open, so they are
  // sorted before they are compared.
  EXPECT_EQ(b.names[0], "manifest.json");
  std::vector<std::string> names(b.names.begin() + 1, b.names.end());
  std::sort(names.begin(), names.end());
  // Nine entries: two hand models, three model files and the four bags of run_2. GL-1 adds none,
  // as a sensitivity is kept in the manifest alone.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "devices/GL-2/tactile-runs/run_2/step1_fist.bag",
                       "devices/GL-2/tactile-runs/run_2/step2_open.bag",
                       "devices/GL-2/tactile-runs/run_2/step3_pinch.bag",
                       "devices/GL-2/tactile-runs/run_2/step4_flat.bag",
                       "devices/GL-2/tactile/contact.json",
                       "devices/GL-2/tactile/contact.npz",
                       "devices/GL-2/tactile/contact.safetensors",
                       "user/hand-models/left_hand.urdf",
                       "user/hand-models/right_hand.urdf",
                   }));
  const BundleManifest& m = b.manifest;
  EXPECT_EQ(m.kind, "kivo_user_data");
  EXPECT_EQ(m.manifest_version, 3u);
  // The fraction of a second may be absent or have 3, 6 or 9 digits, and UTC is written as +00:00,
  // not as Z.
  EXPECT_TRUE(
      std::regex_match(m.created_at, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00$)")))
      << m.created_at;
  EXPECT_EQ(m.owner, (OwnerMeta{ann.user_id, "Ann", false}));
  ASSERT_TRUE(m.user.has_value());
  EXPECT_EQ(m.user->hand_models.left, (HandModelFileMeta{ComponentState::Present,
                                                         {},
                                                         "user/hand-models/left_hand.urdf",
                                                         sha_of(usable_urdf(home::HandSide::Left, "left"))}));
  ASSERT_EQ(m.devices.size(), 2u);
  const DeviceManifest& gl1 = m.devices[0];
  EXPECT_EQ(gl1.device_sn, "GL-1");
  // A missing model keeps its state and reason but carries none of the three digests.
  EXPECT_EQ(gl1.tactile.model, (ModelMeta{ComponentState::Missing, ComponentReason::IncompletePair, {}, {}, {}}));
  EXPECT_EQ(gl1.tactile.params.sensitivity, 2.0);
  EXPECT_TRUE(gl1.tactile.runs.empty());
  EXPECT_TRUE(gl1.bags.empty());
  // Parsed, 2 and 2.0 are the same number, so only the raw text can show that the integer from the
  // parameter file was written with a decimal point.
  EXPECT_NE(b.manifest_text.find("\"sensitivity\": 2.0"), std::string::npos);
  const DeviceManifest& gl2 = m.devices[1];
  // The expected digests come from building the model again, so loadable_model() has to give the
  // same bytes on each call for one serial.
  EXPECT_EQ(gl2.tactile.model.safetensors_sha256, sha_of(text_of(loadable_model("GL-2").safetensors)));
  EXPECT_EQ(gl2.tactile.model.npz_sha256, sha_of(text_of(loadable_model("GL-2").npz)));
  EXPECT_EQ(gl2.tactile.model.json_sha256, sha_of("{\"format_version\": 1}"));
  EXPECT_EQ(gl2.tactile.params.sensitivity, 0.75);
  EXPECT_EQ(gl2.tactile.runs, (std::vector<RunMeta>{{ComponentState::Present, {}, "run_2", ann.user_id}}));
  // One bag for each of the four steps. Their five frames match the count that run_2 was made
  // with.
  ASSERT_EQ(gl2.bags.size(), 4u);
  for (const BagMeta& bag : gl2.bags) {
    EXPECT_EQ(bag.frames, 5u) << bag.path;
    // A bag's path in the manifest is its full entry name in the archive, so it can be looked up
    // directly. The digest is then taken from the packed bytes, not from the source file.
    ASSERT_TRUE(b.entries.contains(bag.path)) << bag.path;
    EXPECT_EQ(bag.sha256, sha_of(b.entries.at(bag.path)));
  }
  EXPECT_EQ(b.entries.at("devices/GL-2/tactile/contact.npz"), text_of(loadable_model("GL-2").npz));
  // Only the export file is left in its directory.
  EXPECT_EQ(names_in(out_dir()), (std::vector<std::string>{"ann.zip"}));
}

// One hand model is enough to export. With no device the list is still written, as an empty array,
// which only the raw text can show.
TEST_F(BundleExport, OnlyALeftHandModelGivesNoDevices) {
  default_user.hand_model(home::HandSide::Left, usable_urdf(home::HandSide::Left));
  const fs::path out = out_dir() / "x.zip";
  const auto report = run("", out);
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  const ReadBundle b = read_bundle(out);
  EXPECT_TRUE(b.manifest.devices.empty());
  EXPECT_NE(b.manifest_text.find("\"devices\": []"), std::string::npos);
  EXPECT_EQ(b.manifest.user->hand_models.right,
            (HandModelFileMeta{ComponentState::Missing, ComponentReason::FileMissing, {}, {}}));
  // A missing model is written with exactly state and reason.
  EXPECT_NE(b.manifest_text.find(
                "\"right\": {\n        \"state\": \"missing\",\n        \"reason\": \"file_missing\"\n      }"),
            std::string::npos)
      << b.manifest_text;
  // Left is present and right is missing, and both are reported. No tactile items appear, because
  // those exist per device.
  EXPECT_EQ(report->items.size(), 2u);
}

// The manifest text is searched as well as parsed, to show that both id keys are really written
// for this user.
TEST_F(BundleExport, TheDefaultUserHasEmptyIdsAndIsDefault) {
  default_user.model("GL-1");
  default_user.run("GL-1", "run_7");
  const fs::path out = out_dir() / "default.zip";
  ASSERT_TRUE(run("", out).ok());
  const ReadBundle b = read_bundle(out);
  EXPECT_EQ(b.manifest.owner, (OwnerMeta{"", "Default", true}));
  ASSERT_EQ(b.manifest.devices.size(), 1u);
  ASSERT_EQ(b.manifest.devices[0].tactile.runs.size(), 1u);
  EXPECT_EQ(b.manifest.devices[0].tactile.runs[0].source_user_id, "");
  EXPECT_NE(b.manifest_text.find("\"sourceUserId\": \"\""), std::string::npos);
  EXPECT_NE(b.manifest_text.find("\"sdkUserId\": \"\""), std::string::npos);
}

// A device is kept for a sensitivity, a complete model or a complete run; half a model or a
// partial run is not enough. The hand model gives the bundle content that belongs to no device.
TEST_F(BundleExport, DevicesWithNothingAreDroppedWithTheirItems) {
  default_user.sensitivity("GL-S", "1.5");         // kept: a sensitivity
  default_user.model("GL-M", /*complete=*/false);  // dropped: an incomplete model only
  default_user.run("GL-R", "run_1.partial");       // dropped: no complete run
  default_user.hand_model(home::HandSide::Left, usable_urdf(home::HandSide::Left));
  write_text(default_user.base() / "params" / "GL-X.json", "{}");  // not a parameter file
  const fs::path out = out_dir() / "x.zip";
  const auto report = run("", out);
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_EQ(report->device_sns, (std::vector<std::string>{"GL-S"}));
  // Items with no serial are the hand models and pass. The serial is read for the message only on
  // failure, and a failing item always has one.
  for (const auto& i : report->items) EXPECT_TRUE(!i.device_sn || *i.device_sn == "GL-S") << *i.device_sn;
  const ReadBundle b = read_bundle(out);
  ASSERT_EQ(b.manifest.devices.size(), 1u);
  const TactileMeta& t = b.manifest.devices[0].tactile;
  // GL-S has no model files at all, yet the reason is the same as for a model with some of its
  // files missing.
  EXPECT_EQ(t.model, (ModelMeta{ComponentState::Missing, ComponentReason::IncompletePair, {}, {}, {}}));
  EXPECT_TRUE(t.runs.empty());
  EXPECT_EQ(t.params.sensitivity, 1.5);
}

// run_2 is the newest run and its second bag breaks the contract. The report has two lines for it:
// run_2 skipped, then no run for the device. The older, valid run_1 is not used in its place.
TEST_F(BundleExport, ARunWithABadBagIsSkippedWithoutBagEntries) {
  default_user.sensitivity("GL-1", "1.25");
  default_user.run("GL-1", "run_1");
  default_user.run("GL-1", "run_2", 3, /*bad_step=*/2);
  kivo::log::ScopedCapture capture(kivo::log::Level::Warn);
  const fs::path out = out_dir() / "x.zip";
  const auto report = run("", out);
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  // Picks out the run items in report order, so the skipped run has to come before the missing
  // one.
  const std::vector<BundleItemReport> runs = [&] {
    std::vector<BundleItemReport> v;
    for (const auto& i : report->items)
      if (i.component == "tactile.run") v.push_back(i);
    return v;
  }();
  EXPECT_EQ(runs, (std::vector<BundleItemReport>{item("tactile.run", "GL-1", "run_2", ComponentState::Skipped,
                                                      ComponentReason::InvalidBagContract),
                                                 item("tactile.run", "GL-1", {}, ComponentState::Missing)}));
  const ReadBundle b = read_bundle(out);
  // The sensitivity keeps the device in the bundle but lives in the manifest, so no other entry is
  // written, not even the valid bags of the skipped run.
  EXPECT_EQ(b.names, (std::vector<std::string>{"manifest.json"}));
  EXPECT_TRUE(b.manifest.devices[0].bags.empty());
  EXPECT_TRUE(b.manifest.devices[0].tactile.runs.empty());
  // The log names the broken rule, which the report's reason does not, and does so once.
  EXPECT_EQ(
      capture->count_containing(kivo::log::Level::Warn, kBundleLogTarget, "bag tactile dims 24x32 != expected 24x31"),
      1u);
}

TEST_F(BundleExport, ABagAboveTheEntryLimitSkipsItsRun) {
  default_user.run("GL-1", "run_1");
  // Gives the export something to keep once the only run is skipped; without it the export would
  // fail for lack of data.
  default_user.sensitivity("GL-1", "1.25");
  // Sparse: above 64 MiB without writing it.
  const fs::path big = default_user.run_dir("GL-1", "run_1") / "step1_fist.bag";
  // One byte above the limit: 64 x 1024 x 1024 + 1 = 67108865. Extending the file leaves a hole
  // that takes no disk space.
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kMaxEntryBytes + 1)), 0);
  kivo::log::ScopedCapture capture(kivo::log::Level::Warn);
  const auto report = run("", out_dir() / "x.zip");
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_NE(
      std::find(report->items.begin(), report->items.end(),
                item("tactile.run", "GL-1", "run_1", ComponentState::Skipped, ComponentReason::InvalidBagContract)),
      report->items.end());
  EXPECT_EQ(capture->count_containing(kivo::log::Level::Warn, kBundleLogTarget, "67108864-byte limit"), 1u);
}

// A link at the place of a hand model or a model file is treated as missing, although its target
// exists and can be read. This keeps files from outside the user's directories out of the bundle.
TEST_F(BundleExport, LinksCountAsNoFile) {
  const fs::path outside = home.path() / "outside.urdf";
  write_text(outside, "<robot name=\"elsewhere\"/>");
  // The link is made by hand before any model is written, so its directory has to be created
  // first.
  fs::create_directories(default_user.base() / "models");
  fs::create_symlink(outside, home::user_hand_model_file("", home::HandSide::Left).value());
  default_user.hand_model(home::HandSide::Right, usable_urdf(home::HandSide::Right));
  default_user.model("GL-1");
  const fs::path npz = home::user_contact_model_files("", "GL-1").value().npz;
  // A link cannot be created over an existing file, so the real one goes first. The model then
  // lacks its npz file and counts as incomplete.
  fs::remove(npz);
  fs::create_symlink(outside, npz);
  const fs::path out = out_dir() / "x.zip";
  const auto report = run("", out);
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  const ReadBundle b = read_bundle(out);
  EXPECT_EQ(b.manifest.user->hand_models.left.reason, ComponentReason::FileMissing);
  EXPECT_TRUE(b.manifest.devices.empty());  // the model is incomplete, and nothing else
  // Looks for the linked file's marker text in every entry, the manifest included, in case its
  // content got in under another name.
  for (const auto& [name, bytes] : b.entries) EXPECT_EQ(bytes.find("elsewhere"), std::string::npos) << name;
}

TEST_F(BundleExport, AModelsFileGivesACandidateThatMustBeASerial) {
  // "left" passes the serial check, has no data and is dropped.
  default_user.hand_model(home::HandSide::Left, usable_urdf(home::HandSide::Left));
  write_text(default_user.base() / "models" / "GL-9_hand_extra.urdf", "<robot/>");
  // The sensitivity is what keeps GL-9 in the export; the extra file in the models directory gives
  // no data for a device.
  default_user.sensitivity("GL-9", "1.25");
  const auto report = run("", out_dir() / "x.zip");
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_EQ(report->device_sns, (std::vector<std::string>{"GL-9"}));
  // Compared as optionals, so items without a serial differ from "left" and pass.
  for (const auto& i : report->items) EXPECT_NE(i.device_sn, std::optional<std::string>("left"));
}

// An incomplete model alone does not count as data. The message gives the display name, not the
// user id, and nothing is left in the output directory.
TEST_F(BundleExport, NothingToExport) {
  const users::UserInfo bob = make_user("Bob");
  UserData(bob.user_id).model("GL-1", false);
  EXPECT_EQ(run(bob.user_id, out_dir() / "x.zip").error().to_string(),
            "Internal error: no calibration data found for user Bob");
  EXPECT_TRUE(names_in(out_dir()).empty());
}

TEST_F(BundleExport, PathRules) {
  default_user.hand_model(home::HandSide::Left, usable_urdf(home::HandSide::Left));
  // The ending is matched by case, and ".zip" alone is a hidden file with no extension rather than
  // a name that ends in .zip.
  for (const char* name : {"out.zip.tmp", "out", "x.ZIP", ".zip"}) {
    EXPECT_EQ(run("", out_dir() / name).error().to_string(), "Internal error: export path must end in .zip") << name;
  }
  EXPECT_TRUE(names_in(out_dir()).empty());
  // The user is looked up first.
  EXPECT_EQ(run("x", out_dir() / "out.txt").error().to_string(), "Internal error: SDK user 'x' not found");

  // Missing parent directories are created, and only the bundle is left in the last of them.
  const fs::path nested = out_dir() / "new" / "dir" / "out.zip";
  ASSERT_TRUE(run("", nested).ok());
  EXPECT_EQ(names_in(nested.parent_path()), (std::vector<std::string>{"out.zip"}));

  // A relative path lands in the current directory.
  const fs::path cwd = fs::current_path();
  // The current directory belongs to the whole process. It is put back before the first assertion,
  // which could otherwise return early and leave later tests in the wrong place.
  fs::current_path(out_dir());
  const auto relative = run("", "rel.zip");
  fs::current_path(cwd);
  ASSERT_TRUE(relative.ok()) << relative.error().to_string();
  EXPECT_TRUE(fs::is_regular_file(out_dir() / "rel.zip"));

  // A regular file stands where the parent directory should be, so the directory cannot be
  // created.
  write_text(out_dir() / "file", "x");
  const auto under_file = run("", out_dir() / "file" / "out.zip");
  ASSERT_FALSE(under_file.ok());
  EXPECT_TRUE(under_file.error().to_string().starts_with("Internal error: failed to create export dir "))
      << under_file.error().to_string();
}

// A directory at the export path is refused and not moved aside as a file would be. Its content
// stays and no temporary file remains beside it.
TEST_F(BundleExport, AnExistingDirectoryIsLeftAlone) {
  default_user.hand_model(home::HandSide::Left, usable_urdf(home::HandSide::Left));
  const fs::path dir = out_dir() / "x.zip";
  fs::create_directories(dir);
  write_text(dir / "keep", "kept");
  EXPECT_EQ(run("", dir).error().to_string(),
            fmt::format("Internal error: failed to replace {}: export path exists and is not a file", dir.string()));
  EXPECT_EQ(names_in(out_dir()), (std::vector<std::string>{"x.zip"}));
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"keep"}));
}

// The old file need not be a bundle to be replaced. Neither the temporary file nor the backup may
// remain afterwards.
TEST_F(BundleExport, AnExistingFileIsReplaced) {
  default_user.hand_model(home::HandSide::Left, usable_urdf(home::HandSide::Left));
  const fs::path out = out_dir() / "x.zip";
  write_text(out, "old bundle");
  ASSERT_TRUE(run("", out).ok());
  EXPECT_EQ(read_bundle(out).names.front(), "manifest.json");
  EXPECT_EQ(names_in(out_dir()), (std::vector<std::string>{"x.zip"}));
}

TEST_F(BundleExport, AFailedReplacementPutsTheOldFileBack) {
  default_user.hand_model(home::HandSide::Left, usable_urdf(home::HandSide::Left));
  const fs::path out = out_dir() / "x.zip";
  write_text(out, "old bundle");
  {
    // The first rename moves the old file aside; the second, of the
    // temporary onto the export path, fails.
    FaultyFileOps ops(FileCall::Rename, 2);
    // Just the second rename fails, so the third, which puts the old file back, goes through.
    ScopedFileOps scoped(ops);
    const auto r = run("", out);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(std::regex_match(
        r.error().to_string(), std::regex("Internal error: failed to publish bundle .*/\\.x\\.zip\\.[0-9a-f]{32}\\.tmp "
                                          "-> .*/x\\.zip: Input/output error")))
        << r.error().to_string();
  }
  // The old content is back under its own name, and both the backup and the temporary file are
  // gone.
  EXPECT_EQ(read_text(out), "old bundle");
  EXPECT_EQ(names_in(out_dir()), (std::vector<std::string>{"x.zip"}));
}

// Calls publish_bundle() directly with a temporary file of a known name. The first rename fails in
// both cases, but it is a different one: without an old file it moves the bundle in, with one it
// moves the old file aside.
TEST_F(BundleExport, PublishFailures) {
  const fs::path out = out_dir() / "x.zip";
  const fs::path temp = out_dir() / ".x.zip.t.tmp";
  struct Case {
    const char* name;
    bool existing;
    int failing_rename;
    const char* pattern;
    // The names expected after the failure. The temporary file is in neither list, so
    // publish_bundle() has to remove it when it fails.
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"new file, rename fails", false, 1, "failed to publish bundle .*\\.tmp -> .*x\\.zip: Input/output error$", {}},
      {"backup fails",
       true,
       1,
       "failed to backup existing bundle .*x\\.zip -> .*/\\.x\\.zip\\.[0-9a-f]{32}\\.old: Input/output error$",
       {"x.zip"}},
  };
  for (const Case& c : cases) {
    // Each case needs an empty directory, or a file left by the one before would change which
    // rename comes first.
    fs::remove_all(out_dir());
    fs::create_directories(out_dir());
    if (c.existing) write_text(out, "old");
    write_text(temp, "new");
    FaultyFileOps ops(FileCall::Rename, c.failing_rename);
    ScopedFileOps scoped(ops);
    const auto r = publish_bundle(temp, out);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(std::regex_search(r.error().to_string(), std::regex(c.pattern)))
        << c.name << ": " << r.error().to_string();
    EXPECT_EQ(names_in(out_dir()), c.left) << c.name;
    if (c.existing) {
      EXPECT_EQ(read_text(out), "old") << c.name;
    }
  }
}

// Renames fail from the second on: the restore fails too, and the message
// names the backup that keeps the old bundle.
TEST_F(BundleExport, ADoubleFailureNamesTheBackup) {
  // The renames come in this order: old file aside, new file in, old file back. Letting only the
  // first through makes both the publish and the restore fail, with the other calls going to the
  // real system.
  class FailFromSecondRename final : public kivo_core::FileOps {
   public:
    int open(const char* p, int f, mode_t m) override { return kivo_core::posix_file_ops().open(p, f, m); }
    ssize_t write(int fd, const void* d, std::size_t n) override { return kivo_core::posix_file_ops().write(fd, d, n); }
    int fsync(int fd) override { return kivo_core::posix_file_ops().fsync(fd); }
    int close(int fd) override { return kivo_core::posix_file_ops().close(fd); }
    int rename(const char* from, const char* to) override {
      // Counts before it decides, so call 1 is real and calls 2 and 3 get EIO.
      if (++renames_ == 1) return kivo_core::posix_file_ops().rename(from, to);
      errno = EIO;
      return -1;
    }
    int unlink(const char* p) override { return kivo_core::posix_file_ops().unlink(p); }

   private:
    int renames_ = 0;
  } ops;
  const fs::path out = out_dir() / "x.zip";
  const fs::path temp = out_dir() / ".x.zip.t.tmp";
  write_text(out, "old");
  write_text(temp, "new");
  ScopedFileOps scoped(ops);
  const auto r = publish_bundle(temp, out);
  ASSERT_FALSE(r.ok());
  // The backup has random digits in its name, so the test finds it by listing the directory. One
  // name left also means the temporary file was removed.
  const std::vector<std::string> left = names_in(out_dir());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].ends_with(".old")) << left[0];
  EXPECT_EQ(read_text(out_dir() / left[0]), "old");
  EXPECT_TRUE(r.error().to_string().ends_with(
      fmt::format("; failed to restore previous bundle {}: Input/output error", (out_dir() / left[0]).string())))
      << r.error().to_string();
}

// The limit covers the manifest and the files together. The file's 1000 bytes would just fit a
// limit of 1000, and the manifest takes the total past it.
TEST_F(BundleExport, AnArchivePastTheTotalLimitIsRefused) {
  const fs::path src = out_dir() / "src.bin";
  write_text(src, std::string(1000, 'a'));
  const std::vector<CollectedFile> files = {{src, "user/hand-models/left_hand.urdf", 1000}};
  const fs::path zip = out_dir() / "t.zip";
  const auto r = write_bundle_zip(zip, BundleManifest{}, files, 1000);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Internal error: user data bundle exceeds 1000 bytes");
  EXPECT_FALSE(fs::exists(zip));
  // The default limit is 2 GiB, 2 x 1024 x 1024 x 1024 bytes.
  EXPECT_EQ(kMaxBundleBytes, 2147483648u);
  // A file that grew after it was collected is caught while it is copied.
  const std::vector<CollectedFile> grew = {{src, "user/hand-models/left_hand.urdf", 10}};
  // The same empty manifest is serialized to learn its length, so the limit leaves exactly 500
  // bytes for files. The recorded size of 10 fits, and the real 1000 bytes do not.
  const std::string manifest_text = serialize_manifest(BundleManifest{}).value();
  const auto r2 = write_bundle_zip(zip, BundleManifest{}, grew, manifest_text.size() + 500);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().to_string(),
            fmt::format("Internal error: user data bundle exceeds {} bytes", manifest_text.size() + 500));
  EXPECT_FALSE(fs::exists(zip));
}

// The recorded size of 0 passes the limit, so the failure comes from opening the source. The
// archive begun by then must not be left behind.
TEST_F(BundleExport, ASourceThatVanishedRemovesTheArchive) {
  const std::vector<CollectedFile> files = {{out_dir() / "gone", "user/hand-models/left_hand.urdf", 0}};
  const fs::path zip = out_dir() / "t.zip";
  const auto r = write_bundle_zip(zip, BundleManifest{}, files);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            fmt::format("Internal error: failed to read {}: No such file or directory", (out_dir() / "gone").string()));
  EXPECT_FALSE(fs::exists(zip));
}

// Written for reference/bundle_python.py, which reads the bundle with
// Python's zipfile, json and hashlib.
TEST(UserDataBundleReference, WritesBundle) {
  // Without the variable the test is skipped, so an ordinary run writes no reference files. Its
  // value is the path of the JSON file, and the bundle goes into the same directory.
  const char* out = std::getenv("KIVO_USER_DATA_BUNDLE_REFERENCE_OUT");
  if (!out) GTEST_SKIP() << "KIVO_USER_DATA_BUNDLE_REFERENCE_OUT not set";
  TempHome home;
  // A display name outside ASCII, so the other reader also has to decode the manifest's text
  // correctly.
  const users::UserInfo zoe = users::create_user("Zo\u00eb", std::nullopt, std::nullopt).value();
  UserData data(zoe.user_id);
  data.hand_model(home::HandSide::Left, usable_urdf(home::HandSide::Left, "left"));
  data.model("GL-1");
  data.sensitivity("GL-1", "3");
  data.run("GL-1", "run_1", 4);
  data.sensitivity("GL-2", "0.25");
  const fs::path bundle = fs::path(out).parent_path() / "bundle.zip";
  const auto report = export_user_data(zoe.user_id, bundle);
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  const ReadBundle b = read_bundle(bundle);
  nlohmann::json sources = nlohmann::json::object();
  int digests = 0;
  // Takes the bytes from the user's own files and not from the archive, so the reader compares the
  // bundle with an independent copy. Hex lets binary content travel in JSON.
  auto add_source = [&](const std::string& entry, const fs::path& source) {
    const std::string bytes = read_text(source);
    std::string hex;
    // The char has to be unsigned: a byte such as ff could otherwise be negative and not print as
    // two hex digits.
    for (unsigned char c : bytes) hex += fmt::format("{:02x}", c);
    sources[entry] = hex;
    ++digests;
  };
  add_source("user/hand-models/left_hand.urdf", home::user_hand_model_file(zoe.user_id, home::HandSide::Left).value());
  const fs::path model = home::user_contact_model_files(zoe.user_id, "GL-1").value().dir;
  for (const char* name : {"contact.safetensors", "contact.npz", "contact.json"})
    add_source(std::string("devices/GL-1/tactile/") + name, model / name);
  // Directory order does not matter, since the sources are keyed by entry name.
  for (const auto& e : fs::directory_iterator(data.run_dir("GL-1", "run_1")))
    add_source("devices/GL-1/tactile-runs/run_1/" + e.path().filename().string(), e.path());
  // The extra entry is the manifest, which has no source file. GL-2 adds nothing to either side,
  // as it has a sensitivity only.
  ASSERT_EQ(b.entries.size(), sources.size() + 1);
  // Written last, after the assertions that end the test, so the file appears only for a bundle
  // that was exported and has the expected number of entries.
  std::ofstream(out) << nlohmann::json{{"bundle", bundle.string()}, {"sources", sources}, {"digests", digests}}.dump();
}

// The side name is a dot, the file name, 32 hex digits and the suffix, in the export file's own
// directory, so the later rename stays within one directory. A path that ends in a slash has no
// file name and gets user_data.zip.
TEST(BundleSidePath, NamesBesideTheExportFile) {
  const std::regex tmp(R"(dir/\.out\.zip\.[0-9a-f]{32}\.tmp)");
  EXPECT_TRUE(std::regex_match(bundle_side_path("dir/out.zip", ".tmp").string(), tmp));
  EXPECT_TRUE(
      std::regex_match(bundle_side_path("out.zip", ".old").string(), std::regex(R"(\.out\.zip\.[0-9a-f]{32}\.old)")));
  EXPECT_TRUE(std::regex_match(bundle_side_path("dir/", ".tmp").string(),
                               std::regex(R"(dir/\.user_data\.zip\.[0-9a-f]{32}\.tmp)")));
  // Two calls with the same arguments differ, so two exports to one path do not share a temporary
  // file.
  EXPECT_NE(bundle_side_path("out.zip", ".tmp"), bundle_side_path("out.zip", ".tmp"));
}

}  // namespace
}  // namespace kivo_sdk::bundle
