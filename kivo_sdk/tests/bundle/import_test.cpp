// Import of user-data bundles exported on another HOME: the target user,
// every component published, the report, the replacement of what exists, and
// the failures that stop an import part way.
#include "kivo_sdk/bundle/import.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <regex>

#include "kivo_client/device_class.hpp"
#include "kivo_formats/archive/zip_writer.hpp"
#include "kivo_formats/digest/sha256.hpp"
#include "kivo_sdk/bundle/export.hpp"
#include "kivo_sdk/bundle/preview.hpp"
#include "kivo_sdk/home/home_env.hpp"
#include "kivo_sdk/params/param_file.hpp"
#include "kivo_sdk/users/registry.hpp"
#include "kivo_sdk/users/user_ops.hpp"
#include "kivo_tactile_calibrator/contact_artifacts.hpp"
#include "kivo_tactile_calibrator/model_loader.hpp"
#include "kivo_testing/sdk/bundle_fixture.hpp"
#include "kivo_testing/tactile_calibrator/model_fixtures.hpp"

namespace kivo_sdk::bundle {
namespace {
namespace import_cases {

using namespace kivo_sdk::bundle::testing;
using kivo_sdk::testing::read_text;
using kivo_sdk::testing::TempHome;
namespace tct = kivo_tactile_calibrator::testing;

// The tests compare installed hand models with these exact strings, so an import that reformatted
// the URDF text would fail. The second argument makes texts for the same side differ, as with
// "edited" in the overwrite test.
const std::string kLeft = usable_urdf(home::HandSide::Left, "left");
const std::string kRight = usable_urdf(home::HandSide::Right, "right");

// Builds one expected report row. Rows are compared whole, so a wrong serial number, path, state
// or reason fails the test. Rows that are Present pass no reason.
BundleItemReport item(std::string key, std::optional<std::string> sn, std::optional<std::string> detail,
                      ComponentState state, std::optional<ComponentReason> reason = std::nullopt) {
  return {std::move(key), std::move(sn), std::move(detail), state, reason};
}

// A loadable contact model of `user` for `sn`; `bias` tells models apart.
void publish_model(const std::string& user, const std::string& sn, float bias = 0.f,
                   std::optional<std::string> run_id = std::nullopt) {
  // An empty `user` selects the default user here, as
  // ADefaultUserBundleSkipsHandModelsAndImportsTactileData does.
  const auto dir = home::user_contact_model_files(user, sn).value().dir;
  kivo_tactile_calibrator::Provenance p;
  p.run_id = std::move(run_id);
  // A failed ASSERT returns only from this helper, not from the test that called it. The calling
  // test goes on, marked as failed.
  ASSERT_TRUE(kivo_tactile_calibrator::publish_contact_model(dir, tct::safetensors_bytes(tct::mlp_tensors(bias)),
                                                             tct::FixtureNpz{}.bytes(), p)
                  .ok());
}

// Every file below `dir` with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // The map is ordered by relative path, so two snapshots compare with == whatever order the files
  // were found in. Directories are left out, so an empty directory left behind does not show;
  // ARefusedBundleWritesNothing compares tree() for that reason.
  std::map<std::string, std::string> out;
  for (const std::string& rel : tree(dir))
    if (fs::is_regular_file(dir / rel)) out[rel] = read_text(dir / rel);
  return out;
}

// The bundle at `from` with its manifest changed by `edit` and the entries
// of `replaced` holding other bytes, at `to`.
void rewrite_bundle(const fs::path& from, const fs::path& to, const std::function<void(BundleManifest&)>& edit,
                    const std::map<std::string, std::string>& replaced = {}) {
  // The source bundle is read whole and a new archive is written from it, so the bundle at `from`
  // stays as it was and can serve several cases.
  const ReadBundle b = read_bundle(from);
  BundleManifest m = b.manifest;
  edit(m);
  auto w = kivo_formats::archive::ZipWriter::create(to).value();
  const std::string text = serialize_manifest(m).value();
  auto bytes = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  // The edited manifest goes in first, and the loop below skips the old one, since copying it too
  // would give the archive two manifests.
  ASSERT_TRUE(w.add_entry(kManifestEntry, bytes(text)).ok());
  for (const std::string& name : b.names) {
    if (name == kManifestEntry) continue;
    const auto other = replaced.find(name);
    // Entries are matched by name, so a name in `replaced` that the bundle does not hold has no
    // effect. Checksums in the manifest are not recomputed here: a caller that replaces bytes has
    // to correct them in `edit`, as replace_entry does.
    ASSERT_TRUE(w.add_entry(name, bytes(other != replaced.end() ? other->second : b.entries.at(name))).ok());
  }
  ASSERT_TRUE(w.finish().ok());
}

// The bundle at `from` with the entry `name` holding `bytes`, its checksum in
// the manifest made to match by `edit`, at `to`.
void replace_entry(const fs::path& from, const fs::path& to, const std::string& name, const std::string& bytes,
                   const std::function<void(BundleManifest&, const std::string& sha)>& edit) {
  // The digest is taken over the new bytes, so the changed entry passes the checksum comparison
  // and the import gets as far as the check of the content itself.
  const std::string sha =
      kivo_formats::digest::sha256_hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  // `edit` and `sha` are captured by reference, which works because rewrite_bundle calls the
  // lambda before it returns.
  rewrite_bundle(from, to, [&](BundleManifest& m) { edit(m, sha); }, {{name, bytes}});
}

// A live store for the tests' connected glove, and the hand-model changes told.
class ScriptedLiveUserData final : public LiveUserData {
 public:
  // Null until a test sets it. While it is null, no glove counts as connected and
  // bound_param_store returns null.
  params::SdkParamStore::Ptr store;
  // Changes in the order they were told, so a test can check the sequence and not just the set.
  std::vector<std::pair<std::string, home::HandSide>> changed;
  params::SdkParamStore::Ptr bound_param_store(std::string_view sn, std::string_view user_id) override {
    // The store is handed out only when both the serial number and the bound user match. A store
    // whose bound user cannot be read counts as not bound.
    if (!store || store->device_sn() != sn) return nullptr;
    const auto bound = store->bound_user_id();
    return bound.ok() && *bound == user_id ? store : nullptr;
  }
  void hand_model_changed(std::string_view user_id, home::HandSide side) override {
    changed.emplace_back(std::string(user_id), side);
  }
};

// Fails the rename onto `target` of a directory whose name holds `from_part`,
// and the open of a file whose path holds every one of `open_parts`.
class TargetedFileOps final : public kivo_core::FileOps {
 public:
  // While this is empty, renames and exchanges are not refused by name.
  fs::path rename_target;
  // Left empty, it matches every source, because strstr finds an empty string in any path.
  // AFailedRestoreNamesWhereThePreviousRunWaits relies on this to fail the restore as well.
  std::string rename_from_part;
  std::vector<std::string> open_parts;
  // Counts the calls that refuse() turned down, so a test can tell that its fault was really hit
  // and how often. An exchange turned down as unsupported is not counted.
  int fired = 0;

  int open(const char* path, int flags, mode_t mode) override {
    // The empty check is needed because all_of is true for an empty list, which would refuse every
    // open. Matching on several parts lets a test pick one file in a directory whose name ends in
    // random digits.
    if (!open_parts.empty() && std::all_of(open_parts.begin(), open_parts.end(), [&](const std::string& p) {
          return std::strstr(path, p.c_str()) != nullptr;
        }))
      return refuse();
    return real().open(path, flags, mode);
  }
  ssize_t write(int fd, const void* data, std::size_t size) override { return real().write(fd, data, size); }
  int fsync(int fd) override { return real().fsync(fd); }
  int close(int fd) override { return real().close(fd); }
  int rename(const char* from, const char* to) override {
    if (!rename_target.empty() && fs::path(to) == rename_target &&
        std::strstr(from, rename_from_part.c_str()) != nullptr)
      return refuse();
    return real().rename(from, to);
  }
  int unlink(const char* path) override { return real().unlink(path); }
  // The swap onto `rename_target` fails as the rename does; with
  // `exchange_unsupported` no swap is made at all (EINVAL).
  int exchange(const char* a, const char* b) override {
    // This comes before the name check and does not go through refuse(), so `fired` counts only
    // the renames that follow once the swap is given up.
    if (exchange_unsupported) {
      errno = EINVAL;
      return -1;
    }
    // `b` is taken as the destination and `a` as the new directory, the same roles as `to` and
    // `from` in rename.
    if (!rename_target.empty() && fs::path(b) == rename_target && std::strstr(a, rename_from_part.c_str()) != nullptr)
      return refuse();
    return real().exchange(a, b);
  }
  bool exchange_unsupported = false;

 private:
  // Calls go straight to the POSIX implementation. Asking for the operations currently in force
  // would lead back to this object while it is installed.
  static kivo_core::FileOps& real() { return kivo_core::posix_file_ops(); }
  int refuse() {
    ++fired;
    // EIO is what puts "Input/output error" in the messages the tests match. It is set last, so
    // that nothing in between can change it before the caller reads it.
    errno = EIO;
    return -1;
  }
};

// Imports `bundle` with `ops` in place of the file operations.
kivo::Result<UserDataImportReport, SdkError> import_through(kivo_core::FileOps& ops, const fs::path& bundle) {
  // The replacement lasts until the import has returned, so the snapshots and listings a test
  // makes afterwards run without it. `ops` has to outlive this call.
  const kivo_core::ScopedFileOps scoped(ops);
  return import_user_data(bundle);
}

// Each test gets a fresh HOME as the import target, a work directory for bundles and a temporary
// directory of its own. Bundles are made under a second, short-lived HOME, so nothing of the
// source user is present in the target unless a test puts it there.
class BundleImport : public ::testing::Test {
 protected:
  // Members are initialized in the order they are declared, so `tmpdir_` has to stay declared
  // after `tmp_`, whose path it takes.
  BundleImport() : work_("kivo_bundle_work_"), tmp_("kivo_bundle_tmp_"), tmpdir_(tmp_.path()) {}
  // The members still exist while the destructor body runs, so the check sees the temporary
  // directory as the test left it. It therefore covers every test of the fixture, failed imports
  // included.
  ~BundleImport() override {
    // The staging directory is gone, whatever the import did.
    EXPECT_EQ(tree(tmp_.path()), std::vector<std::string>{});
  }

  // Runs `fill` on a HOME of its own and exports `user_id` (made there by
  // `fill`, or the default user) into the work directory.
  fs::path make_bundle(const std::string& name, const std::function<std::string()>& fill) {
    // Declared before `home_a`, and so destroyed after it: the directory outlives the scope that
    // makes it HOME.
    kivo_testing::TempDir other("kivo_sdk_home_a_");
    const home::ScopedHomeEnv home_a(other.path().string());
    // `fill` has to run while `home_a` is in force; run earlier, it would write the source data
    // into the import target.
    const std::string user_id = fill();
    const fs::path out = work_.path() / name;
    const auto exported = export_user_data(user_id, out);
    // EXPECT is used because ASSERT needs a function that returns void. The path is returned even
    // if the export failed, and the test then fails again on import.
    EXPECT_TRUE(exported.ok()) << exported.error().to_string();
    return out;
  }

  // Ann (with the given id) with both hand models; GL-1 with a model, a
  // sensitivity and runs run_1 and run_2; GL-2 with a run only.
  fs::path ann_bundle(const std::string& name = "ann.zip", const std::string& id = kAnnId) {
    return make_bundle(name, [&] {
      make_owner(id, "Ann");
      UserData ann(id);
      ann.hand_model(home::HandSide::Left, kLeft);
      ann.hand_model(home::HandSide::Right, kRight);
      publish_model(id, "GL-1");
      ann.sensitivity("GL-1", "0.75");
      // The last argument marks the content of the run: the bags of run_2 later compare equal to
      // valid_bag(5, ...), which tells them from those of run_1, made with 3.
      ann.run("GL-1", "run_1", 3);
      ann.run("GL-1", "run_2", 5);
      ann.run("GL-2", "run_7", 4);
      return id;
    });
  }

  static void make_owner(const std::string& id, const std::string& name) {
    // The owner is made under a chosen id, so the same user can exist on both HOMEs and a test can
    // look it up without asking the report.
    ASSERT_TRUE(users::ensure_bundle_owner_user(id, name, std::nullopt).ok());
  }

  static constexpr const char* kAnnId = "u_00000000000000000000000000000a11";

  TempHome home;  // HOME B, where bundles are imported
  kivo_testing::TempDir work_;
  kivo_testing::TempDir tmp_;
  ScopedTmpdir tmpdir_;
};

TEST_F(BundleImport, ExportOnOneHomeImportsIntoTheOwnerOnAnother) {
  const fs::path bundle = ann_bundle();
  ScriptedLiveUserData live;
  const auto report = import_user_data(bundle, live);
  ASSERT_TRUE(report.ok()) << report.error().to_string();

  const users::UserInfo ann = users::UserRegistry::find_user(kAnnId).value();
  EXPECT_EQ(ann.display_name, "Ann");
  EXPECT_FALSE(ann.is_default);
  EXPECT_EQ(users::current_user().value().user_id, "");  // not made current
  EXPECT_EQ(report->user_id, kAnnId);
  EXPECT_EQ(report->display_name, "Ann");
  EXPECT_EQ(report->device_sns, (std::vector<std::string>{"GL-1", "GL-2"}));
  // The time has to be UTC, written as +00:00 and not as Z, with no fraction or one of exactly 3,
  // 6 or 9 digits.
  EXPECT_TRUE(std::regex_match(report->imported_at,
                               std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00$)")))
      << report->imported_at;

  const fs::path left = home::user_hand_model_file(kAnnId, home::HandSide::Left).value();
  const fs::path right = home::user_hand_model_file(kAnnId, home::HandSide::Right).value();
  EXPECT_EQ(read_text(left), kLeft);
  EXPECT_EQ(read_text(right), kRight);
  // The left hand is told before the right, once each.
  EXPECT_EQ(live.changed, (std::vector<std::pair<std::string, home::HandSide>>{{kAnnId, home::HandSide::Left},
                                                                               {kAnnId, home::HandSide::Right}}));

  const fs::path model = home::user_contact_model_files(kAnnId, "GL-1").value().dir;
  const auto loaded = kivo_tactile_calibrator::load_contact_model_dir(model);
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  // A load can succeed and still hold no model, so ok() alone would pass for an empty directory.
  EXPECT_TRUE(loaded->has_value());
  // The exact listing also shows that publishing left no partial or backup directory beside the
  // model.
  EXPECT_EQ(names_in(model.parent_path()), (std::vector<std::string>{"calibration-data", "model"}));

  // Only the newest run travels, bag for bag.
  const fs::path cal1 = home::user_calibration_data_dir(kAnnId, "GL-1").value();
  const fs::path cal2 = home::user_calibration_data_dir(kAnnId, "GL-2").value();
  EXPECT_EQ(names_in(cal1), std::vector<std::string>{"run_2"});
  EXPECT_EQ(names_in(cal1 / "run_2"),
            (std::vector<std::string>{"step1_fist.bag", "step2_open.bag", "step3_pinch.bag", "step4_flat.bag"}));
  // The 5 identifies run_2, so this fails if the bags of run_1 were stored under its name.
  EXPECT_EQ(tc::inspect_calibration_bag(cal1 / "run_2" / "step2_open.bag").value(), valid_bag(5, "open"));
  EXPECT_EQ(names_in(cal2), std::vector<std::string>{"run_7"});

  const toml::table params = params::read_param_file(kAnnId, "GL-1").value();
  const auto* sensitivity = params.at_path("algorithms.tactile_binary.sensitivity").as_floating_point();
  // as_floating_point() gives null when the key is absent or holds another type, an integer for
  // example, so the test has to stop here before reading through the pointer.
  ASSERT_NE(sensitivity, nullptr);
  EXPECT_EQ(sensitivity->get(), 0.75);
  // A device whose bundle carries no sensitivity gets no parameter file at all, not an empty one.
  EXPECT_FALSE(fs::exists(home::user_params_file(kAnnId, "GL-2").value()));

  // The order is part of what is checked: hand models first, then device by device. GL-2 has no
  // model files, and that row comes after its run, while the model row of GL-1 comes before. Rows
  // that are Missing carry a reason and no path.
  EXPECT_EQ(report->items,
            (std::vector<BundleItemReport>{
                item("hand_model.left", {}, left.string(), ComponentState::Present),
                item("hand_model.right", {}, right.string(), ComponentState::Present),
                item("tactile.model", "GL-1", model.string(), ComponentState::Present),
                item("tactile.params", "GL-1", {}, ComponentState::Present),
                item("tactile.run", "GL-1", (cal1 / "run_2").string(), ComponentState::Present),
                item("tactile.params", "GL-2", {}, ComponentState::Missing, ComponentReason::ParamMissing),
                item("tactile.run", "GL-2", (cal2 / "run_7").string(), ComponentState::Present),
                item("tactile.model", "GL-2", {}, ComponentState::Missing, ComponentReason::IncompletePair),
            }));
}

TEST_F(BundleImport, TheSameBundleAgainOverwritesAndKeepsOtherRuns) {
  const fs::path bundle = ann_bundle();
  ASSERT_TRUE(import_user_data(bundle).ok());
  UserData ann(kAnnId);
  // run_0 is not in the bundle, so it has to survive the second import untouched.
  ann.run("GL-1", "run_0", 2);
  const fs::path run2 = ann.run_dir("GL-1", "run_2");
  kivo_sdk::testing::write_text(run2 / "step1_fist.bag", "edited");
  // The added file shows whether run_2 is replaced as a whole directory. A copy over the old files
  // would restore step1_fist.bag but leave notes.txt behind.
  kivo_sdk::testing::write_text(run2 / "notes.txt", "mine");
  // The new model differs in its weights and carries the run id "local", whose absence from
  // contact.json is checked after the import.
  publish_model(kAnnId, "GL-1", 0.5f, "local");
  ann.hand_model(home::HandSide::Left, usable_urdf(home::HandSide::Left, "edited"));
  ann.sensitivity("GL-1", "3.5");
  const auto run0 = snapshot(ann.run_dir("GL-1", "run_0"));

  const auto again = import_user_data(bundle);
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_EQ(users::list_users().value().size(), 2u);  // Default and Ann
  EXPECT_EQ(read_text(home::user_hand_model_file(kAnnId, home::HandSide::Left).value()), kLeft);
  EXPECT_EQ(names_in(run2),
            (std::vector<std::string>{"step1_fist.bag", "step2_open.bag", "step3_pinch.bag", "step4_flat.bag"}));
  EXPECT_EQ(tc::inspect_calibration_bag(run2 / "step1_fist.bag").value(), valid_bag(5, "fist"));
  EXPECT_EQ(snapshot(ann.run_dir("GL-1", "run_0")), run0);
  const fs::path cal = home::user_calibration_data_dir(kAnnId, "GL-1").value();
  EXPECT_EQ(names_in(cal), (std::vector<std::string>{"run_0", "run_2"}));
  const fs::path model = home::user_contact_model_files(kAnnId, "GL-1").value().dir;
  EXPECT_EQ(read_text(model / "contact.json").find("local"), std::string::npos);
  EXPECT_EQ(names_in(model.parent_path()), (std::vector<std::string>{"calibration-data", "model"}));
  EXPECT_EQ(
      params::read_param_file(kAnnId, "GL-1").value().at_path("algorithms.tactile_binary.sensitivity").value<double>(),
      0.75);
}

TEST_F(BundleImport, ADefaultUserBundleSkipsHandModelsAndImportsTactileData) {
  const fs::path bundle = make_bundle("default.zip", [] {
    // The empty id stands for the default user, both when the bundle is made and when it is
    // imported.
    UserData me("");
    me.hand_model(home::HandSide::Left, kLeft);
    me.hand_model(home::HandSide::Right, kRight);
    publish_model("", "GL-1");
    me.run("GL-1", "run_1");
    return std::string();
  });
  ScriptedLiveUserData live;
  const auto report = import_user_data(bundle, live);
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_EQ(report->user_id, "");
  // Not even the directory for hand models may appear, although the source HOME had a file for
  // each hand.
  EXPECT_FALSE(fs::exists(home::user_models_dir("").value()));
  EXPECT_TRUE(live.changed.empty());
  EXPECT_FALSE(fs::exists(home.users() / "registry.toml"));  // the registry is not touched
  EXPECT_TRUE(kivo_tactile_calibrator::load_contact_model_dir(home::user_contact_model_files("", "GL-1").value().dir)
                  .value()
                  .has_value());
  const fs::path cal = home::user_calibration_data_dir("", "GL-1").value();
  // Stops the test before items[0] and items[1] are read from a shorter list.
  ASSERT_GE(report->items.size(), 2u);
  EXPECT_EQ(report->items[0],
            item("hand_model.left", {}, {}, ComponentState::Skipped, ComponentReason::DefaultUserIkDisabled));
  EXPECT_EQ(report->items[1],
            item("hand_model.right", {}, {}, ComponentState::Skipped, ComponentReason::DefaultUserIkDisabled));
  EXPECT_EQ(names_in(cal), std::vector<std::string>{"run_1"});
}

TEST_F(BundleImport, AVersion2BundleReportsLegacyProfilesAndWritesNoHandModel) {
  const fs::path v2 = work_.path() / "v2.zip";
  rewrite_bundle(ann_bundle(), v2, [](BundleManifest& m) {
    m.manifest_version = 2;
    IkMeta ik;
    // The profiles are put in as zeta, alpha, gone, while the report is expected to list alpha
    // before zeta. The missing profile gives no row, which is why items[2] is already the tactile
    // model.
    ik.profiles["zeta"] = {ComponentState::Present, std::nullopt, std::string("zeta.urdf"), std::string("00")};
    ik.profiles["alpha"] = {ComponentState::Present, std::nullopt, std::string("alpha.urdf"), std::string("11")};
    ik.profiles["gone"] = {ComponentState::Missing, ComponentReason::FileMissing, std::nullopt, std::nullopt};
    m.devices[0].ik = ik;
  });
  const auto report = import_user_data(v2);
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  // The archive still holds the hand-model entries copied from Ann's bundle, so this shows that
  // version 2 leaves them uninstalled.
  EXPECT_FALSE(fs::exists(home::user_models_dir(kAnnId).value()));
  ASSERT_GE(report->items.size(), 3u);
  EXPECT_EQ(report->items[0], item("hand_model.legacy.alpha", "GL-1", "alpha.urdf", ComponentState::Skipped,
                                   ComponentReason::LegacyIkIgnored));
  EXPECT_EQ(report->items[1], item("hand_model.legacy.zeta", "GL-1", "zeta.urdf", ComponentState::Skipped,
                                   ComponentReason::LegacyIkIgnored));
  EXPECT_EQ(report->items[2].component, "tactile.model");
}

TEST_F(BundleImport, ABlankOwnerNameWritesNothingEvenForAKnownOwner) {
  const fs::path bundle = ann_bundle();
  const fs::path blank = work_.path() / "blank.zip";
  // Spaces and a tab make a name that is not empty as a string, so a plain empty() test would let
  // it through.
  rewrite_bundle(bundle, blank, [](BundleManifest& m) { m.owner.display_name = " \t "; });
  // The order matters: the first pass needs a HOME without Ann, and the second imports the good
  // bundle to make her known. Both passes must leave the whole HOME as it was.
  for (bool owner_known : {false, true}) {
    SCOPED_TRACE(owner_known);
    if (owner_known) {
      ASSERT_TRUE(import_user_data(bundle).ok());
    }
    const auto before = snapshot(home.path());
    const auto r = import_user_data(blank);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "Internal error: bundle owner display_name must not be empty");
    EXPECT_EQ(snapshot(home.path()), before);
  }
}

// An owner name no user may have is refused by preview and import before
// anything is written, and the users are listed as before.
TEST_F(BundleImport, AnOwnerNameNoUserMayHaveIsRefused) {
  const fs::path bundle = ann_bundle();
  for (const auto& c : kivo_sdk::testing::unusable_display_names()) {
    SCOPED_TRACE(c.name);
    const fs::path bad = work_.path() / "bad-owner.zip";
    rewrite_bundle(bundle, bad, [&](BundleManifest& m) { m.owner.display_name = c.display_name; });
    const SdkError refused(SdkError::InvalidData{"bundle owner display_name " + c.fault});
    // Taken before the first call of `ids`, so a listing that wrote to HOME would show up in the
    // comparison as well.
    const auto before = snapshot(home.path());
    const auto ids = [] {
      std::vector<std::string> out;
      // The list is kept in a variable because a loop directly over list_users().value() could
      // refer into a temporary that is already destroyed.
      const std::vector<users::UserInfo> users = users::list_users().value();
      for (const users::UserInfo& u : users) out.push_back(u.user_id);
      return out;
    };
    const auto listed = ids();
    // Preview and import have to give the same error, so a preview tells beforehand what the
    // import would say.
    EXPECT_EQ(preview_user_data(bad).error(), refused);
    EXPECT_EQ(import_user_data(bad).error(), refused);
    EXPECT_EQ(snapshot(home.path()), before);
    EXPECT_EQ(ids(), listed);
  }
}

// A component its loader or setter would refuse is refused by preview and
// import alike, before anything is installed; what the setter takes passes.
TEST_F(BundleImport, AComponentTheSdkCannotUseIsNeverInstalled) {
  const fs::path bundle = ann_bundle();
  const fs::path bad = work_.path() / "bad.zip";
  struct Case {
    const char* name;
    // Run by the loop just before the case is checked. All cases write to the same path `bad`, so
    // building the bundles up front would leave only the last one.
    std::function<void()> make;
    std::string error;  // the head of the error text; empty: imported
  };
  const auto sensitivity = [&](double v) {
    // `v` is captured by value because the outer lambda has returned by the time this one runs;
    // `bundle` and `bad` belong to the test and are still there.
    return [&, v] {
      rewrite_bundle(bundle, bad, [v](BundleManifest& m) { m.devices[0].tactile.params.sensitivity = v; });
    };
  };
  const Case cases[] = {
      {"20-byte hand model",
       [&] {
         // Well-formed XML with a matching checksum, so the refusal has to come from the check of
         // the hand model itself.
         replace_entry(bundle, bad, "user/hand-models/left_hand.urdf", "<robot name=\"x\"/>  ",
                       [](BundleManifest& m, const std::string& sha) { m.user->hand_models.left.sha256 = sha; });
       },
       "Invalid data: invalid hand_model.left: "},
      {"corrupt contact.npz",
       [&] {
         replace_entry(bundle, bad, "devices/GL-1/tactile/contact.npz", "not an archive",
                       [](BundleManifest& m, const std::string& sha) { m.devices[0].tactile.model.npz_sha256 = sha; });
       },
       "Invalid data: invalid tactile model for GL-1: "},
      {"sensitivity -5", sensitivity(-5), "Invalid data: invalid tactile sensitivity for GL-1: -5"},
      {"sensitivity 0", sensitivity(0), "Invalid data: invalid tactile sensitivity for GL-1: 0"},
      {"sensitivity 1e308", sensitivity(1e308), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    // The edits above address devices[0], while the expected errors name GL-1. This ties the two
    // together should the order of devices change.
    ASSERT_EQ(read_bundle(bad).manifest.devices[0].device_sn, "GL-1");
    const auto before = snapshot(home.path());
    const auto preview = preview_user_data(bad);
    const auto imported = import_user_data(bad);
    if (c.error.empty()) {
      EXPECT_TRUE(preview.ok()) << preview.error().to_string();
      EXPECT_TRUE(imported.ok()) << imported.error().to_string();
      continue;
    }
    ASSERT_FALSE(preview.ok());
    EXPECT_TRUE(preview.error().to_string().starts_with(c.error)) << preview.error().to_string();
    ASSERT_FALSE(imported.ok());
    EXPECT_EQ(imported.error(), preview.error());
    EXPECT_EQ(snapshot(home.path()), before);
  }
}

TEST_F(BundleImport, ANewOwnerWhoseNameIsTakenGetsTheIdSuffix) {
  // Takes the plain name on the target HOME for a user with another id.
  ASSERT_TRUE(users::create_user("Operator", std::nullopt, std::nullopt).ok());
  // Both ids end in 2a3b4c5d. The first owner finds "Operator" taken and gets the last eight
  // digits as a suffix. The second finds that name taken too, by the first, and gets "-2" added.
  // The second case therefore depends on the first having run.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"u_0000000000000000000000002a3b4c5d", "Operator (2a3b4c5d)"},
      {"u_1111111111111111111111112a3b4c5d", "Operator (2a3b4c5d-2)"},
  };
  for (const auto& [id, expected] : cases) {
    // On its own HOME the owner still has the plain name "Operator", so the suffix can only come
    // from the import.
    const fs::path bundle = make_bundle(id + ".zip", [&] {
      make_owner(id, "Operator");
      UserData(id).hand_model(home::HandSide::Left, kLeft);
      return id;
    });
    const auto report = import_user_data(bundle);
    ASSERT_TRUE(report.ok()) << report.error().to_string();
    EXPECT_EQ(report->display_name, expected);
    EXPECT_EQ(users::UserRegistry::find_user(id).value().display_name, expected);
  }
}

TEST_F(BundleImport, AFailedRunRenameBringsThePreviousRunBack) {
  const fs::path bundle = ann_bundle();
  UserData ann(kAnnId);
  make_owner(kAnnId, "Ann");
  // The existing run has the same name but other content, made with 2 where the bundle's run has
  // 5, so the snapshot shows which of them is in place afterwards.
  ann.run("GL-1", "run_2", 2);
  kivo_sdk::testing::write_text(ann.run_dir("GL-1", "run_2") / "notes.txt", "mine");
  const auto previous = snapshot(ann.run_dir("GL-1", "run_2"));
  const fs::path cal = home::user_calibration_data_dir(kAnnId, "GL-1").value();

  TargetedFileOps ops;
  ops.rename_target = cal / "run_2";
  // Only a move of the new directory is refused. A move that puts the old directory back onto
  // run_2 has another source name and goes through.
  ops.rename_from_part = ".run_2.partial.";
  const auto r = import_through(ops, bundle);
  ASSERT_FALSE(r.ok());
  // One refusal in all: publishing the partial directory is not tried a second time.
  EXPECT_EQ(ops.fired, 1);
  const std::string text = r.error().to_string();
  EXPECT_TRUE(text.starts_with("Internal error: failed to publish " + (cal / ".run_2.partial.").string())) << text;
  EXPECT_TRUE(text.ends_with(" -> " + (cal / "run_2").string() + ": Input/output error")) << text;
  EXPECT_EQ(snapshot(ann.run_dir("GL-1", "run_2")), previous);
  EXPECT_EQ(names_in(cal), std::vector<std::string>{"run_2"});  // no partial or old directory
}

TEST_F(BundleImport, AFailedRestoreNamesWhereThePreviousRunWaits) {
  const fs::path bundle = ann_bundle();
  UserData ann(kAnnId);
  make_owner(kAnnId, "Ann");
  ann.run("GL-1", "run_2", 2);
  const auto previous = snapshot(ann.run_dir("GL-1", "run_2"));
  const fs::path cal = home::user_calibration_data_dir(kAnnId, "GL-1").value();

  TargetedFileOps ops;  // no swap; every rename onto run_2 fails, the restore's too
  ops.exchange_unsupported = true;
  ops.rename_target = cal / "run_2";
  const auto r = import_through(ops, bundle);
  ASSERT_FALSE(r.ok());
  // The first refusal is the rename that publishes the partial directory, the second the rename
  // that should bring the old one back. The unsupported swap before them is not counted.
  EXPECT_EQ(ops.fired, 2);
  const std::vector<std::string> left = names_in(cal);
  // The partial directory is removed even though the restore failed; the only thing left is the
  // previous run under its .old name.
  ASSERT_EQ(left.size(), 1u);
  ASSERT_TRUE(left[0].starts_with(".run_2.old.")) << left[0];
  EXPECT_EQ(snapshot(cal / left[0]), previous);
  const std::string text = r.error().to_string();
  EXPECT_TRUE(
      std::regex_match(text, std::regex("Internal error: failed to publish .*/\\.run_2\\.partial\\.[0-9a-f]{32} -> "
                                        ".*/run_2: Input/output error; AND failed to restore the previous "
                                        "directory \\(preserved at .*/\\.run_2\\.old\\.[0-9a-f]{32}\\): "
                                        "Input/output error")))
      << text;
}

TEST_F(BundleImport, AFailedBagCopyOfTheSecondDeviceKeepsTheFirstImported) {
  const fs::path bundle = ann_bundle();
  TargetedFileOps ops;
  // Both parts must be in one path, which only the copy being written into the partial run of GL-2
  // has. The staged source of step3 has neither the calibration-data nor the partial part, so
  // reading it still works.
  ops.open_parts = {"/GL-2/calibration-data/.run_7.partial.", "/step3_"};
  const auto r = import_through(ops, bundle);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ops.fired, 1);
  const std::string text = r.error().to_string();
  EXPECT_TRUE(std::regex_match(text, std::regex("Internal error: failed to copy run bag .*/devices/GL-2/tactile-runs/"
                                                "run_7/step3_pinch.bag -> .*/GL-2/calibration-data/"
                                                "\\.run_7\\.partial\\.[0-9a-f]{32}/step3_pinch.bag: "
                                                "Input/output error")))
      << text;
  // Devices are published one after the other, and a later failure does not undo earlier ones:
  // GL-1 keeps its model and its run.
  EXPECT_TRUE(
      kivo_tactile_calibrator::load_contact_model_dir(home::user_contact_model_files(kAnnId, "GL-1").value().dir)
          .value()
          .has_value());
  EXPECT_EQ(names_in(home::user_calibration_data_dir(kAnnId, "GL-1").value()), std::vector<std::string>{"run_2"});
  // The unfinished copy of run_7 is cleared away, so no half-filled run can be taken for a
  // complete one.
  EXPECT_EQ(names_in(home::user_calibration_data_dir(kAnnId, "GL-2").value()), std::vector<std::string>{});
}

TEST_F(BundleImport, AFailedModelSwapLeavesThePreviousModelLoadable) {
  const fs::path bundle = ann_bundle();
  make_owner(kAnnId, "Ann");
  publish_model(kAnnId, "GL-1", 0.25f, "previous");
  const fs::path model = home::user_contact_model_files(kAnnId, "GL-1").value().dir;
  // Holds the model published with bias 0.25 and run id "previous", which has to come through byte
  // for byte.
  const auto previous = snapshot(model);

  TargetedFileOps ops;
  ops.rename_target = model;
  ops.rename_from_part = "/.model.partial.";
  const auto r = import_through(ops, bundle);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ops.fired, 1);
  // The phrase comes twice because the import puts its own text in front of the error from
  // publishing the directory.
  EXPECT_TRUE(r.error().to_string().starts_with("Internal error: failed to publish tactile model: failed to publish "))
      << r.error().to_string();
  EXPECT_EQ(snapshot(model), previous);
  EXPECT_TRUE(kivo_tactile_calibrator::load_contact_model_dir(model).value().has_value());
  EXPECT_EQ(names_in(model.parent_path()), std::vector<std::string>{"model"});  // no partial, no backup
}

TEST_F(BundleImport, AConnectedGloveBoundToTheTargetKeepsTheImportedSensitivity) {
  const fs::path bundle = ann_bundle();
  make_owner(kAnnId, "Ann");
  ScriptedLiveUserData live;
  // Loaded after the owner exists and bound to Ann, so bound_param_store hands it out when the
  // import asks for GL-1 and her id.
  live.store = params::SdkParamStore::load("GL-1", kivo_client::device_class::kGlove, kAnnId).value();
  // An unsaved change of the connected glove's own.
  ASSERT_TRUE(live.store->set("algorithms.tactile_binary.sensitivity", toml::value<double>(9.0)).ok());

  ASSERT_TRUE(import_user_data(bundle, live).ok());
  // The import has to reach the store in memory too, replacing the unsaved 9.0 with the bundle's
  // 0.75.
  EXPECT_EQ(live.store->get_f64("algorithms.tactile_binary.sensitivity"), 0.75);
  // Reads the file again on each call, so the two checks see it before and after the flush.
  auto file_value = [] {
    return params::read_param_file(kAnnId, "GL-1")
        .value()
        .at_path("algorithms.tactile_binary.sensitivity")
        .value<double>();
  };
  EXPECT_EQ(file_value(), 0.75);  // written at once
  // If the import had changed only the file, this flush would write the pending 9.0 over the
  // imported value.
  ASSERT_TRUE(live.store->flush(kAnnId).ok());
  EXPECT_EQ(file_value(), 0.75);
}

TEST_F(BundleImport, ARefusedBundleWritesNothing) {
  const fs::path bundle = ann_bundle();
  const fs::path broken = work_.path() / "broken.zip";
  // Only the manifest changes, for the third bag of the second device. The new value has the 64
  // characters of a SHA-256 digest in hex, so it fails on comparison and not on its length.
  rewrite_bundle(bundle, broken, [](BundleManifest& m) { m.devices[1].bags[2].sha256 = std::string(64, '0'); });
  const auto r = import_user_data(broken);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(
      r.error().to_string().starts_with("Invalid data: devices/GL-2/tactile-runs/run_7/step3_pinch.bag sha256 "
                                        "mismatch: "))
      << r.error().to_string();
  // Nothing of GL-1 was installed either, although the fault lies in GL-2: checksums are verified
  // before the first component is published. tree() has to be empty, with no user made for the
  // owner.
  EXPECT_EQ(tree(home.path()), std::vector<std::string>{});
}

}  // namespace import_cases
}  // namespace
}  // namespace kivo_sdk::bundle
