/*
 * Checks the in-memory store of one device's parameters, which is bound to a user and saved to
 * that user's file. Setting a value marks the store dirty until persist or flush writes it, while
 * set_and_save and set_many write at once and undo the change when the write fails. Changes of the
 * hand model path and rebinding also raise a generation counter, and a changed path empties the
 * cached hand models. The remaining tests cover loading with migration, stores that must not
 * write, and use from several threads.
 */
#include "kivo_sdk/params/param_store.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "kivo_sdk/params/param_file.hpp"
#include "kivo_sdk/users/registry.hpp"
#include "kivo_testing/sdk/storage_test_util.hpp"

namespace kivo_sdk::params {
namespace {

using namespace kivo_sdk::testing;

toml::value<std::string> text(std::string s) { return toml::value<std::string>(std::move(s)); }

// Gives nullopt for an unset key and for a value that is not a string.
std::optional<std::string> text_of(const TomlNode& n) {
  if (!n) return std::nullopt;
  return n->value<std::string>();
}

// The store starts without reading a file, as device class 1 bound to "u_1"; file is where its
// saves must land.
class ParamStore : public ::testing::Test {
 protected:
  TempHome home;
  fs::path file = home.sdk() / "users" / "u_1" / "params" / "S1.toml";
  SdkParamStore::Ptr glove = SdkParamStore::empty("S1", 1, "u_1");
};

// Class 1 has a table of definitions and refuses any other key. Class 2 has none, so it accepts
// whatever key it is given.
TEST_F(ParamStore, GloveAcceptsOnlyDefinedKeys) {
  auto r = glove->set("foo.bar", toml::value<int64_t>(1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Path not found: SDK parameter 'foo.bar' is not defined for this device");
  auto other = SdkParamStore::empty("S2", 2, "u_1");
  EXPECT_TRUE(other->set("foo.bar", toml::value<int64_t>(1)).ok());
  EXPECT_EQ(other->get_i64("foo.bar"), 1);
}

// A caller can tell a parameter that exists but has no value from a key the device does not know.
TEST_F(ParamStore, RequireTellsDefinedFromUnknownKeys) {
  EXPECT_EQ(glove->require("imu_mount.meta").error(), SdkError(SdkError::ParamNotSet{"imu_mount.meta"}));
  EXPECT_EQ(glove->require("foo.bar").error(), SdkError(SdkError::PathNotFound{"foo.bar"}));
  ASSERT_TRUE(glove->set("imu_mount.meta", text("{}")).ok());
  EXPECT_EQ(text_of(glove->require("imu_mount.meta").value()), "{}");
}

// The readers never force a type: 1.5 read as an integer gives nullopt, not 1. In a list, integers
// are converted and entries that are not numbers are skipped, so {1.0, 2, "x", 3.5} reads as {1,
// 2, 3.5}. A value that is no list and an unset key both give nullopt.
TEST_F(ParamStore, TypedReaders) {
  ASSERT_TRUE(glove->set("algorithms.tactile_binary.sensitivity", toml::value<double>(1.5)).ok());
  ASSERT_TRUE(glove->set("imu_mount.palm.b_palm", toml::array{1.0, 2, "x", 3.5}).ok());
  EXPECT_EQ(glove->get_f64("algorithms.tactile_binary.sensitivity"), 1.5);
  EXPECT_EQ(glove->get_i64("algorithms.tactile_binary.sensitivity"), std::nullopt);
  EXPECT_EQ(glove->get_f32_list("imu_mount.palm.b_palm"), (std::vector<float>{1.0f, 2.0f, 3.5f}));
  EXPECT_EQ(glove->get_f32_list("algorithms.tactile_binary.sensitivity"), std::nullopt);
  EXPECT_EQ(glove->get_f32_list("imu_mount.palm.b_palm_emf"), std::nullopt);
}

// This key is readable through the store but is left out of the file.
TEST_F(ParamStore, HandModelContentIsRuntimeOnly) {
  ASSERT_TRUE(glove->set("imu_mount.meta", text("m")).ok());
  ASSERT_TRUE(glove->set("hand_model_content", text("<robot/>")).ok());
  EXPECT_EQ(text_of(glove->get("hand_model_content")), "<robot/>");
  ASSERT_TRUE(glove->persist().ok());
  const auto saved = read_param_file("u_1", "S1").value();
  EXPECT_EQ(saved.get("hand_model_content"), nullptr);
  EXPECT_EQ(saved["imu_mount"]["meta"].value<std::string>(), "m");
  EXPECT_EQ(text_of(glove->get("meta.device_sn")), "S1");  // the saved stamp answers
  // Binding again, even to the same user with the same file content, drops the runtime value.
  glove->rebind_user("u_1", read_param_file("u_1", "S1").value());
  EXPECT_EQ(glove->get("hand_model_content"), nullptr);
}

// The empty id is the default user, for whom this one key is refused. A store bound to no user
// accepts it, since the rule is about the default user and not about a missing one.
TEST_F(ParamStore, CustomHandModelNeedsANamedUser) {
  auto def = SdkParamStore::empty("S1", 1, "");
  auto r = def->set("calibration.hand_model_path", text("/m.urdf"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "Unsupported operation: the default SDK user does not support a custom hand_model_path: online IK always "
            "uses the built-in default URDF. Switch to a named SDK user (SdkManager::switch_user) before setting "
            "hand_model_path");
  EXPECT_TRUE(SdkParamStore::unbound("S1", 1)->set("calibration.hand_model_path", text("/m.urdf")).ok());
}

// The generation lets a holder of an older model notice that the path has changed. Other keys
// leave it and the cache alone.
TEST_F(ParamStore, HandModelPathBumpsGenerationAndEmptiesTheCache) {
  auto model = std::make_shared<const std::string>("<robot/>");
  glove->cache_hand_model(0, model);
  glove->cache_hand_model(1, model);
  ASSERT_TRUE(glove->set("imu_mount.meta", text("x")).ok());
  EXPECT_EQ(glove->generation(), 0u);
  EXPECT_EQ(glove->cached_hand_model(0), model);
  ASSERT_TRUE(glove->set("calibration.hand_model_path", text("/a.urdf")).ok());
  EXPECT_EQ(glove->cached_hand_model(0), nullptr);
  EXPECT_EQ(glove->cached_hand_model(1), nullptr);
  // The cache is filled again so that the second change has something to drop; two changes of the
  // path make generation 2.
  glove->cache_hand_model(0, model);
  ASSERT_TRUE(glove->set("calibration.hand_model_path", text("/b.urdf")).ok());
  EXPECT_EQ(glove->generation(), 2u);
  EXPECT_EQ(glove->cached_hand_model(0), nullptr);
}

// The user is compared before the dirty flag is looked at, so even a flush with nothing to write
// reports a changed user. That keeps an operation begun for one user from ending in another's
// file.
TEST_F(ParamStore, FlushChecksTheUserEvenWhenClean) {
  EXPECT_FALSE(glove->is_dirty());
  auto r = glove->flush("u_2");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            SdkError(SdkError::Internal{"SDK user changed during operation: expected 'u_2', current 'u_1'"}));
  ASSERT_TRUE(glove->set("imu_mount.meta", text("x")).ok());
  // A refused flush writes nothing and leaves the store dirty, so the change can still be saved
  // for the right user.
  EXPECT_FALSE(glove->flush("u_2").ok());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(glove->is_dirty());
  ASSERT_TRUE(glove->flush("u_1").ok());
  EXPECT_FALSE(glove->is_dirty());
  EXPECT_TRUE(fs::exists(file));
  auto unbound = SdkParamStore::unbound("S1", 1);
  EXPECT_EQ(unbound->flush("u_1").error(), SdkError(SdkError::Internal{"SDK user is not available"}));
  EXPECT_EQ(unbound->persist().error(), SdkError(SdkError::Internal{"SDK user is not available"}));
  EXPECT_EQ(unbound->ensure_user("u_1").error(), SdkError(SdkError::Internal{"SDK user is not available"}));
  EXPECT_TRUE(glove->ensure_user("u_1").ok());
}

// A batch is applied as a whole or not at all.
TEST_F(ParamStore, SetManyRollsBackWhenTheSaveFails) {
  ASSERT_TRUE(glove->set("imu_mount.meta", text("old")).ok());
  ASSERT_TRUE(glove->persist().ok());
  fs::remove(file);
  fs::create_directories(file);  // the parameter file is a directory: the rename fails
  // The three items cover three kinds of state that must be undone: a value that replaces an old
  // one, a path that raises the generation, and a runtime-only value kept out of the file.
  std::vector<ParamItem> items;
  items.push_back({"imu_mount.meta", std::make_unique<toml::value<std::string>>("new")});
  items.push_back({"calibration.hand_model_path", std::make_unique<toml::value<std::string>>("/a.urdf")});
  items.push_back({"hand_model_content", std::make_unique<toml::value<std::string>>("<robot/>")});
  auto r = glove->set_many("u_1", items);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().to_string().starts_with("Internal error: failed to replace param file " + file.string()))
      << r.error().to_string();
  EXPECT_EQ(text_of(glove->get("imu_mount.meta")), "old");
  EXPECT_EQ(glove->get("calibration.hand_model_path"), nullptr);
  EXPECT_EQ(glove->get("hand_model_content"), nullptr);
  // Clean again, because the restored table is the one that was saved before the batch.
  EXPECT_FALSE(glove->is_dirty());
  EXPECT_EQ(glove->generation(), 0u);
  EXPECT_TRUE(temp_files_in(file.parent_path()).empty());

  fs::remove(file);
  // The same items are passed a second time, so a failed call must not have consumed them.
  ASSERT_TRUE(glove->set_many("u_1", items).ok());
  EXPECT_EQ(glove->generation(), 1u);
  EXPECT_EQ(text_of(glove->get("hand_model_content")), "<robot/>");
  const auto saved = read_param_file("u_1", "S1").value();
  EXPECT_EQ(saved["imu_mount"]["meta"].value<std::string>(), "new");
  EXPECT_EQ(saved["calibration"]["hand_model_path"].value<std::string>(), "/a.urdf");
  EXPECT_EQ(saved.get("hand_model_content"), nullptr);
}

// A host's SET is in the file when it returns; a failed write changes
// nothing; the stores that must not write keep the value in memory.
TEST_F(ParamStore, SetAndSaveWritesTheFileBeforeReturning) {
  ASSERT_TRUE(glove->set_and_save("imu_mount.meta", text("one")).ok());
  EXPECT_FALSE(glove->is_dirty());
  EXPECT_EQ(read_param_file("u_1", "S1").value()["imu_mount"]["meta"].value<std::string>(), "one");
  // The generation rises here as it does with a plain set.
  ASSERT_TRUE(glove->set_and_save("calibration.hand_model_path", text("/a.urdf")).ok());
  EXPECT_EQ(glove->generation(), 1u);
  // A value the file does not keep (a deprecated key) still reads back.
  ASSERT_TRUE(glove->set_and_save("calibration.tip_offsets", toml::array{0.0, 1.0}).ok());
  EXPECT_TRUE(glove->get("calibration.tip_offsets"));
  EXPECT_FALSE(read_param_file("u_1", "S1").value().at_path("calibration.tip_offsets"));

  fs::remove(file);
  fs::create_directories(file);  // the rename fails
  auto r = glove->set_and_save("imu_mount.meta", text("two"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().to_string().starts_with("Internal error: failed to replace param file "))
      << r.error().to_string();
  EXPECT_EQ(text_of(glove->get("imu_mount.meta")), "one");
  EXPECT_FALSE(glove->is_dirty());
  r = glove->set_and_save("calibration.hand_model_path", text("/b.urdf"));
  ASSERT_FALSE(r.ok());
  // After the failed write the old path is back and the generation still 1, so nobody is told of a
  // change that did not happen.
  EXPECT_EQ(text_of(glove->get("calibration.hand_model_path")), "/a.urdf");
  EXPECT_EQ(glove->generation(), 1u);
  EXPECT_TRUE(temp_files_in(file.parent_path()).empty());
}

// Three stores that accept the value and report success without writing: one has no user, one
// stands for a file that could not be parsed, and one is given a key that is never saved. Writing
// in the second case would replace a file that someone may still repair by hand.
TEST_F(ParamStore, SetAndSaveKeepsInMemoryWhatMustNotBeWritten) {
  struct Case {
    const char* name;
    SdkParamStore::Ptr store;
    const char* key;
  };
  // Placed under "u_2" so that the check for a file under "u_1" still shows that the other two
  // cases wrote nothing.
  const fs::path unreadable_file = home.sdk() / "users" / "u_2" / "params" / "S1.toml";
  write_text(unreadable_file, "not = [toml");
  const Case cases[] = {
      {"unbound", SdkParamStore::unbound("S1", 1), "imu_mount.meta"},
      {"unreadable file", SdkParamStore::unreadable("S1", 1, "u_2", "parse error"), "imu_mount.meta"},
      {"runtime-only key", SdkParamStore::empty("S1", 1, "u_1"), "hand_model_content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.store->set_and_save(c.key, text("kept")).ok());
    EXPECT_EQ(text_of(c.store->get(c.key)), "kept");
  }
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(read_text(unreadable_file), "not = [toml");
}

// The good item comes first and the undefined key second, so a store that applied items while
// checking them would be left with the first.
TEST_F(ParamStore, SetManyChecksEveryItemFirst) {
  std::vector<ParamItem> items;
  items.push_back({"imu_mount.meta", std::make_unique<toml::value<std::string>>("x")});
  items.push_back({"foo.bar", std::make_unique<toml::value<int64_t>>(1)});
  EXPECT_FALSE(glove->set_many("u_1", items).ok());
  EXPECT_EQ(glove->get("imu_mount.meta"), nullptr);
  std::vector<ParamItem> model;
  model.push_back({"calibration.hand_model_path", std::make_unique<toml::value<std::string>>("/a")});
  auto unbound = SdkParamStore::unbound("S1", 1);
  // The unbound store and the empty id show the order of the checks: the refusal for the default
  // user comes before the complaint about a missing user.
  EXPECT_TRUE(unbound->set_many("", model).error().is<SdkError::UnsupportedOperation>());
  EXPECT_EQ(glove->set_many("u_2", model).error(),
            SdkError(SdkError::Internal{"SDK user changed during operation: expected 'u_2', current 'u_1'"}));
}

// A migrated table differs from its file, so the store starts dirty and a later flush writes the
// new form: the integer 2 becomes "zuvezave2". The [meta] stamp is stripped on loading.
TEST_F(ParamStore, LoadMigratesAndMarksDirty) {
  write_text(file, "[calibration]\nhand_profile = 2\n[meta]\ndevice_sn = \"S1\"\n");
  auto store = SdkParamStore::load("S1", 1, "u_1");
  ASSERT_TRUE(store.ok());
  EXPECT_TRUE((*store)->is_dirty());
  EXPECT_EQ(text_of((*store)->get("calibration.hand_profile")), "zuvezave2");
  EXPECT_EQ((*store)->get("meta.device_sn"), nullptr);

  // Here only the stamp is stripped, which does not count as a change. Otherwise every loaded
  // store would be dirty and rewrite its file.
  write_text(file, "[imu_mount]\nmeta = \"m\"\n[meta]\ndevice_sn = \"S1\"\n");
  auto clean = SdkParamStore::load("S1", 1, "u_1");
  ASSERT_TRUE(clean.ok());
  EXPECT_FALSE((*clean)->is_dirty());

  write_text(file, "[imu_mount\n");
  EXPECT_FALSE(SdkParamStore::load("S1", 1, "u_1").ok());
  // A user id that is no plain name fails the load as a broken file does.
  EXPECT_FALSE(SdkParamStore::load("S1", 1, "..").ok());
}

// The registry has to be written first, since the load takes the user id from it.
TEST_F(ParamStore, LoadForCurrentUserFollowsTheRegistry) {
  auto reg = users::UserRegistry::read().value();
  reg.users.push_back(users::UserInfo{"u_1", "Ann", std::nullopt, false, "t", "t", std::nullopt});
  reg.current_user_id = "u_1";
  ASSERT_TRUE(users::UserRegistry::write(reg).ok());
  write_text(file, "[imu_mount]\nmeta = \"ann\"\n");
  auto store = SdkParamStore::load_for_current_user("S1", 1);
  ASSERT_TRUE(store.ok());
  EXPECT_EQ((*store)->bound_user_id().value(), "u_1");
  EXPECT_EQ(text_of((*store)->get("imu_mount.meta")), "ann");
  // A registry that cannot be read is an error. Falling back to the default user would bind the
  // store to the wrong parameters.
  write_text(users::UserRegistry::file_path(), "broken =");
  EXPECT_FALSE(SdkParamStore::load_for_current_user("S1", 1).ok());
}

// Follows the generation through one store: setting the path makes it 1, removing it 2, removing
// it again changes nothing, and rebinding makes it 3.
TEST_F(ParamStore, RemoveAndRebind) {
  ASSERT_TRUE(glove->set("calibration.hand_model_path", text("/a")).ok());
  ASSERT_TRUE(glove->persist().ok());
  EXPECT_EQ(text_of(glove->remove("calibration.hand_model_path")), "/a");
  EXPECT_TRUE(glove->is_dirty());
  EXPECT_EQ(glove->generation(), 2u);
  EXPECT_EQ(glove->remove("calibration.hand_model_path"), nullptr);
  EXPECT_EQ(glove->generation(), 2u);

  // Binding takes the table handed to it and migrates it as a load would, so the integer 1 reads
  // back as "zuvezave" and the store is dirty.
  glove->rebind_user("u_2", toml::parse("[calibration]\nhand_profile = 1\n"));
  EXPECT_EQ(glove->bound_user_id().value(), "u_2");
  EXPECT_TRUE(glove->is_dirty());  // migrated
  EXPECT_EQ(glove->generation(), 3u);
  EXPECT_EQ(text_of(glove->get("calibration.hand_profile")), "zuvezave");
  // The save goes to the file of the newly bound user.
  ASSERT_TRUE(glove->persist().ok());
  EXPECT_TRUE(fs::exists(home.sdk() / "users" / "u_2" / "params" / "S1.toml"));
}

// A hand-edited file can hold a value where a table is expected.
TEST_F(ParamStore, ValueInPlaceOfATableIsReportedNotReplaced) {
  write_text(file, "calibration = 1\n");
  auto store = SdkParamStore::load("S1", 1, "u_1").value();
  // The key needs a table at "calibration", where the file holds the number 1. The store reports
  // this and keeps the number, so a hand-edited value is not lost.
  auto r = store->set("calibration.hand_model_path", text("/a"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is<SdkError::Internal>());
  EXPECT_EQ(store->get_i64("calibration"), 1);
}

// Every operation at once from several threads; run under ThreadSanitizer.
TEST_F(ParamStore, ConcurrentUse) {
  constexpr int kRounds = 60;
  std::vector<std::thread> threads;
  // Counts failed sets only: setting a defined key must succeed whichever user is bound at that
  // moment.
  std::atomic<int> unexpected{0};
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i)
      if (!glove->set("imu_mount.meta", text(std::to_string(i))).ok()) ++unexpected;
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i)
      if (!glove->set("hand_model_content", text(std::to_string(i))).ok()) ++unexpected;
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto r = glove->persist();
      (void)r;  // a rebind between the two steps makes the user differ
    }
  });
  threads.emplace_back([&] {
    // Fifteen rebinds alternate between the two users, each putting an empty table in place of
    // whatever the setters had stored.
    for (int i = 0; i < kRounds / 4; ++i) glove->rebind_user(i % 2 ? "u_1" : "u_2", toml::table{});
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds * 4; ++i) {
      (void)glove->get("imu_mount.meta");
      (void)glove->get("hand_model_content");
      (void)glove->is_dirty();
      (void)glove->bound_user_id();
      glove->cache_hand_model(i % 2, std::make_shared<const std::string>("m"));
      (void)glove->cached_hand_model(i % 2);
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(unexpected.load(), 0);
  // Set after the join, so no rebind can drop it any more; it shows that the store still works
  // once the threads are done.
  ASSERT_TRUE(glove->set("imu_mount.meta", text("last")).ok());
  ASSERT_TRUE(glove->persist().ok());
  // Asks the store for its user instead of assuming one, then checks that this user's file holds
  // the last value.
  const std::string user = glove->bound_user_id().value();
  EXPECT_EQ(read_param_file(user, "S1").value()["imu_mount"]["meta"].value<std::string>(), "last");
}

}  // namespace
}  // namespace kivo_sdk::params
