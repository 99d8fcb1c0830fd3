// The manager's user operations with two gloves of the device emulator
// connected over loopback: the devices' parameter stores follow every change
// of the current user, and a change that cannot read every device's
// parameter file changes nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kivo_devsim/device.hpp"
#include "kivo_sdk/bundle/export.hpp"
#include "kivo_sdk/devices/kivo_glove/model/builtin_models.hpp"
#include "kivo_sdk/home/home_env.hpp"
#include "kivo_sdk/params/param_file.hpp"
#include "kivo_testing/emulator.hpp"
#include "kivo_testing/sdk/emulated_device.hpp"
#include "kivo_testing/sdk/manager_fakes.hpp"
#include "kivo_testing/sdk/storage_test_util.hpp"
#include "kivo_testing/temp_dir.hpp"
#include "support/memory_hub.hpp"

namespace kivo_sdk::manager::testing {
namespace {

namespace fs = std::filesystem;
using kivo_sdk::testing::read_text;
using kivo_sdk::testing::TempHome;
using kivo_sdk::testing::write_text;

// These strings are both the emulators' serial numbers and the stems of the parameter files, which
// is how a test's file reaches one particular glove. They must differ, or both gloves would share
// a file.
constexpr const char* kSnA = "GLVA000000000001";
constexpr const char* kSnB = "GLVB000000000002";

// Builds the whole error value, so that a test compares kind and text together and not just a
// substring.
SdkError internal(std::string text) { return SdkError(SdkError::Internal{std::move(text)}); }

// Reads the value the device's store holds in memory, not the file, so a test can tell a store
// that was rebound from a file that merely changed. An unset key and a value that is not a string
// both give nullopt.
std::optional<std::string> meta_of(const SdkManager::DevicePtr& dev) {
  auto node = dev->param_store()->get("imu_mount.meta");
  if (!node) return std::nullopt;
  return node->value<std::string>();
}

// One manager with two emulated gloves, a_ with kSnA and b_ with kSnB, over a temporary SDK home.
// Every test starts with the default user current and both stores holding that user's values.
class UsersOnEmulator : public ::testing::Test {
 protected:
  UsersOnEmulator()
      : runtime_(kivo::rt::Runtime::multi_thread({.thread_name = "users-test", .worker_threads = 1}).value()) {}

  // The order matters: the default files must exist before connect(), because the stores are
  // filled then. A failed ASSERT leaves only this method; gtest then skips the test body but still
  // runs TearDown.
  void SetUp() override {
    // The default user's parameters, read when the devices connect.
    params("", kSnA, "default A");
    params("", kSnB, "default B");

    ManagerServices s;
    s.client = std::make_shared<ClientManagerAccess>(client_);
    s.hub = hub_;
    s.events_runtime = runtime_.handle();
    manager_ = SdkManager::create(std::move(s));
    manager_->start();
    // The profile is loaded anew for each glove because it is moved into the options. Both loads
    // come from the same file, so the serial number is overridden to tell the gloves apart.
    for (const char* sn : {kSnA, kSnB}) {
      auto profile = kivo_devsim::load_profile(kivo_sdk::testing::devsim_profile("glove.json"));
      ASSERT_TRUE(profile.ok());
      auto o = kivo_testing::emulator_options(std::move(profile).value());
      o.profile.serial_number = sn;
      sims_.push_back(kivo_testing::start_emulator(std::move(o)));
      ASSERT_NE(sims_.back(), nullptr);
    }
    // Automatic time sync and sharing over zenoh are turned off; the tests look at neither.
    ConnectOptions o;
    o.auto_time_sync_interval.reset();
    o.share_over_zenoh = false;
    // sims_ was filled in the order kSnA, kSnB, so index 0 is glove A. The names "a" and "b" are
    // the ones TearDown disconnects by.
    auto a = manager_->connect(ConnectTarget::address(sims_[0]->udp_endpoint()), "a", o);
    ASSERT_TRUE(a.ok()) << a.error().to_string();
    auto b = manager_->connect(ConnectTarget::address(sims_[1]->udp_endpoint()), "b", o);
    ASSERT_TRUE(b.ok()) << b.error().to_string();
    a_ = *a;
    b_ = *b;
    // Pins the starting point: without it, a later "default A" could not be told from a value that
    // was never loaded at connect.
    ASSERT_EQ(meta_of(a_), "default A");
    ASSERT_EQ(meta_of(b_), "default B");
  }

  // Also runs when SetUp stopped early, so the manager may be null and one or both gloves may
  // never have connected; hence the null check and the ignored results.
  void TearDown() override {
    if (!manager_) return;
    (void)manager_->disconnect("a", DisconnectReason::UserInitiated);
    (void)manager_->disconnect("b", DisconnectReason::UserInitiated);
  }

  // The empty id is the default user, whose params directory lies directly under the SDK
  // directory; any other id has its own directory under users. So ("", kSnA) gives
  // params/GLVA000000000001.toml in the SDK directory, and a user "u_1" gives
  // u_1/params/GLVA000000000001.toml in the users directory.
  fs::path params_path(const std::string& user_id, const std::string& sn) const {
    return (user_id.empty() ? home_.sdk() : home_.users() / user_id) / "params" / (sn + ".toml");
  }
  // Writes the file behind the stores' backs: a connected glove shows the new value only after its
  // store is bound again. The text goes into the TOML string unescaped, so it must hold no quotes
  // or backslashes.
  void params(const std::string& user_id, const std::string& sn, const std::string& meta) const {
    write_text(params_path(user_id, sn), "[imu_mount]\nmeta = \"" + meta + "\"\n");
  }

  // Checks the bound user and the value separately, since a store could take the new id and keep
  // the old table, or the reverse. EXPECT is used so that one mismatch does not hide the others.
  void expect_bound(const std::string& user_id, const std::optional<std::string>& meta_a,
                    const std::optional<std::string>& meta_b) const {
    EXPECT_EQ(a_->param_store()->bound_user_id().value(), user_id);
    EXPECT_EQ(b_->param_store()->bound_user_id().value(), user_id);
    EXPECT_EQ(meta_of(a_), meta_a);
    EXPECT_EQ(meta_of(b_), meta_b);
  }

  // ASSERT needs a function returning void, so a failure is recorded with EXPECT and the test goes
  // on with a default-constructed record.
  users::UserInfo made(const std::string& name) {
    auto u = manager_->create_user(name, std::nullopt, std::nullopt);
    EXPECT_TRUE(u.ok()) << u.error().to_string();
    return u.ok() ? *u : users::UserInfo{};
  }

  // Members are destroyed in reverse order, so the home outlives everything below it: device
  // handles and emulators go first, then the manager, then the runtime whose handle the manager
  // was given.
  TempHome home_;
  kivo::rt::Runtime runtime_;
  kivo_client::ClientManager client_;
  std::shared_ptr<kivo_sdk::testing::MemoryHub> hub_ = std::make_shared<kivo_sdk::testing::MemoryHub>();
  SdkManager::Ptr manager_;
  std::vector<std::unique_ptr<kivo_devsim::Device>> sims_;
  SdkManager::DevicePtr a_;
  SdkManager::DevicePtr b_;
};

// One long sequence on one manager, where each step starts from the state the previous one left.
// The steps cannot be reordered without changing the expected values.
TEST_F(UsersOnEmulator, StoresFollowSwitchAndDeletion) {
  const users::UserInfo u = made("Ulla");
  params(u.user_id, kSnA, "ulla A");
  params(u.user_id, kSnB, "ulla B");
  // Creating a user changes nothing for the devices.
  expect_bound("", "default A", "default B");

  auto switched = manager_->switch_user(u.user_id);
  ASSERT_TRUE(switched.ok()) << switched.error().to_string();
  // The switch returns the same record that creation did, so switching alters none of the compared
  // fields.
  EXPECT_EQ(*switched, u);
  EXPECT_EQ(manager_->current_user().value(), u);
  expect_bound(u.user_id, "ulla A", "ulla B");

  // Switching to the current user reads the files again.
  params(u.user_id, kSnA, "ulla A2");
  // Only glove A's file was rewritten, so "ulla A2" can come only from a fresh read, while B's
  // unchanged value shows that reading again does no harm. A shortcut for "already current" would
  // leave "ulla A".
  ASSERT_TRUE(manager_->switch_user(u.user_id).ok());
  expect_bound(u.user_id, "ulla A2", "ulla B");

  // Three refusals in a row, after which the stores must be as before. The default user is refused
  // with a message of its own, not as an id that was not found.
  EXPECT_EQ(manager_->switch_user("u_missing").error(), internal("SDK user 'u_missing' not found"));
  EXPECT_EQ(manager_->delete_user("").error(), internal("default SDK user cannot be deleted"));
  EXPECT_EQ(manager_->delete_user("u_missing").error(), internal("SDK user 'u_missing' not found"));
  expect_bound(u.user_id, "ulla A2", "ulla B");

  // Deleting the current user makes the default user current and rebinds.
  ASSERT_TRUE(manager_->delete_user(u.user_id).ok());
  EXPECT_EQ(manager_->current_user().value().user_id, "");
  expect_bound("", "default A", "default B");
  // The user's whole directory goes, parameter files included.
  EXPECT_FALSE(fs::exists(home_.users() / u.user_id));
  // The one entry left is the default user, which the list counts.
  EXPECT_EQ(manager_->list_users().value().size(), 1u);

  // Deleting a user that is not current leaves the stores alone.
  const users::UserInfo v = made("Vera");
  ASSERT_TRUE(manager_->switch_user(v.user_id).ok());
  expect_bound(v.user_id, std::nullopt, std::nullopt);  // no files yet: empty tables
  const users::UserInfo w = made("Wim");
  // The unsaved value is a probe: no file holds it, so any reload or rebinding caused by deleting
  // Wim would lose it.
  ASSERT_TRUE(a_->param_store()->set("imu_mount.meta", toml::value<std::string>("unsaved")).ok());
  ASSERT_TRUE(manager_->delete_user(w.user_id).ok());
  EXPECT_EQ(meta_of(a_), "unsaved");
  EXPECT_EQ(manager_->current_user().value().user_id, v.user_id);

  // Back to the default user.
  ASSERT_TRUE(manager_->switch_user("").ok());
  // The value set while Vera was current does not carry over into the default user's table.
  expect_bound("", "default A", "default B");
}

// Glove A's new file is good and only B's is broken. A switch that rebound A before reading B's
// file would leave A on "ulla A", so this holds only if every file is read before anything
// changes.
TEST_F(UsersOnEmulator, SwitchWithOneUnparsableFileChangesNothing) {
  const users::UserInfo u = made("Ulla");
  params(u.user_id, kSnA, "ulla A");
  write_text(params_path(u.user_id, kSnB), "[imu_mount\nmeta = ");
  // Taken after the user was created and before the switch, so the later comparison covers only
  // what the failed switch might have written.
  const std::string registry = read_text(home_.users() / "registry.toml");

  auto r = manager_->switch_user(u.user_id);
  ASSERT_FALSE(r.ok());
  // The message must name the full path, since only one of the two files is at fault.
  EXPECT_NE(r.error().to_string().find("failed to parse param file " + params_path(u.user_id, kSnB).string()),
            std::string::npos)
      << r.error().to_string();
  EXPECT_EQ(read_text(home_.users() / "registry.toml"), registry);
  EXPECT_EQ(manager_->current_user().value().user_id, "");
  expect_bound("", "default A", "default B");
  // The lock file must be gone on the failure path as well as after a success.
  EXPECT_FALSE(fs::exists(home_.users() / "registry.lock"));

  // Mended, the switch goes through.
  params(u.user_id, kSnB, "ulla B");
  ASSERT_TRUE(manager_->switch_user(u.user_id).ok());
  expect_bound(u.user_id, "ulla A", "ulla B");
}

// Deleting the current user moves the gloves to the default user, so the default files have to
// parse before anything of the old user is removed.
TEST_F(UsersOnEmulator, DeletingTheCurrentUserNeedsTheDefaultFiles) {
  const users::UserInfo u = made("Ulla");
  params(u.user_id, kSnA, "ulla A");
  ASSERT_TRUE(manager_->switch_user(u.user_id).ok());
  // Broken only now, after SetUp: the connected glove had already read the good default file, so
  // the error shows that deletion reads it again.
  write_text(params_path("", kSnA), "not = [toml");

  auto r = manager_->delete_user(u.user_id);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().to_string().find("failed to parse param file"), std::string::npos) << r.error().to_string();
  EXPECT_EQ(manager_->current_user().value(), u);
  // The user's files are still there, so removal comes after the default files have been read.
  EXPECT_TRUE(fs::exists(params_path(u.user_id, kSnA)));
  // Ulla never had a file for glove B, so B's table is empty while it is still bound to her.
  expect_bound(u.user_id, "ulla A", std::nullopt);

  params("", kSnA, "default A");
  ASSERT_TRUE(manager_->delete_user(u.user_id).ok());
  expect_bound("", "default A", "default B");
}

// Switches and deletions from several threads against creations: the
// registry stays whole, and at the end every store is bound to the user the
// registry calls current.
TEST_F(UsersOnEmulator, ConcurrentChangesLeaveStoresOnTheCurrentUser) {
  // Filled completely before the first thread starts and only read afterwards, so the threads can
  // share it without a lock.
  std::vector<users::UserInfo> users;
  for (int i = 0; i < 3; ++i) users.push_back(made("User " + std::to_string(i)));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    // t is captured by value because each thread needs its own number and the loop variable
    // changes meanwhile.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // The offset t makes the threads aim at different users in the same round: thread 1 asks
        // for users 1, 2, 0, 1 and so on. Failures are counted in an atomic and judged after the
        // join.
        if (!manager_->switch_user(users[static_cast<std::size_t>((t + i) % 3)].user_id).ok()) ++failures;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 5; ++i) {
      auto extra = manager_->create_user("Extra " + std::to_string(i), std::nullopt, std::nullopt);
      // The short circuit skips the deletion when creation failed, so a round counts at most one
      // failure. No thread switches to an extra user, so these deletions never hit the current
      // one.
      if (!extra.ok() || !manager_->delete_user(extra->user_id).ok()) ++failures;
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Which switch came last depends on timing, so the stores are compared with whatever the
  // registry says.
  const std::string current = manager_->current_user().value().user_id;
  EXPECT_EQ(a_->param_store()->bound_user_id().value(), current);
  EXPECT_EQ(b_->param_store()->bound_user_id().value(), current);
  // The default user plus the three made above; the five extra users are all gone again.
  EXPECT_EQ(manager_->list_users().value().size(), 4u);
}

// An import for the user the connected gloves are bound to: the glove whose
// serial number the bundle names takes the sensitivity into its own store
// (an unsaved change of its own is saved with it, never over it), and the hub
// drops the user's cached hand models.
TEST_F(UsersOnEmulator, AnImportGoesThroughTheBoundStoresAndTellsTheHub) {
  // A fixed id, because the same user must exist both in the home that exports and in the one that
  // imports.
  constexpr const char* kVera = "u_0000000000000000000000000000ae1a";
  kivo_testing::TempDir work("kivo_import_work_");
  const fs::path bundle = work.path() / "vera.zip";
  {
    // Inside this block the SDK home is another directory, so the bundle is made as if on a
    // different installation. The bundle itself lies in a third directory and outlives the block.
    kivo_testing::TempDir other("kivo_sdk_home_a_");
    const home::ScopedHomeEnv home_a(other.path().string());
    ASSERT_TRUE(users::ensure_bundle_owner_user(kVera, "Vera", std::nullopt).ok());
    write_text(home::user_hand_model_file(kVera, home::HandSide::Right).value(),
               std::string(devices::kivo_glove::model::builtin_hand_urdf(Handedness::Right)));
    // The bundle names only glove A's serial number, which is why B must stay without a
    // sensitivity below.
    write_text(home::user_params_file(kVera, kSnA).value(), "[algorithms.tactile_binary]\nsensitivity = 0.75\n");
    ASSERT_TRUE(bundle::export_user_data(kVera, bundle).ok());
  }
  // Creates the same id in the fixture's home, and the switch then binds both gloves to it before
  // the import.
  ASSERT_TRUE(users::ensure_bundle_owner_user(kVera, "Vera", std::nullopt).ok());
  ASSERT_TRUE(manager_->switch_user(kVera).ok());
  // Deliberately left unsaved: an import that wrote the file and reloaded the store would lose it.
  ASSERT_TRUE(a_->param_store()->set("imu_mount.meta", toml::value<std::string>("own change")).ok());

  const auto report = manager_->import_user_data(bundle);
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  // Read from the connected store without another switch, so the import must have reached it
  // directly.
  EXPECT_EQ(a_->param_store()->get_f64("algorithms.tactile_binary.sensitivity"), 0.75);
  EXPECT_EQ(b_->param_store()->get_f64("algorithms.tactile_binary.sensitivity"), std::nullopt);
  // Flushing first puts anything still pending on disk, so the file read next must show both the
  // imported value and the glove's own.
  ASSERT_TRUE(a_->param_store()->flush(kVera).ok());
  const toml::table file = params::read_param_file(kVera, kSnA).value();
  EXPECT_EQ(file.at_path("algorithms.tactile_binary.sensitivity").value<double>(), 0.75);
  EXPECT_EQ(file.at_path("imu_mount.meta").value<std::string>(), "own change");
  // Exactly one mark for this user: neither a missing nor a repeated notice passes.
  EXPECT_EQ(hub_->hand_model_marks(), (std::vector<std::pair<std::string, std::uint8_t>>{{kVera, 1}}));
}

}  // namespace
}  // namespace kivo_sdk::manager::testing
