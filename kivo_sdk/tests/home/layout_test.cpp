/*
 * Checks where the SDK keeps its files and which user ids and serial numbers may become part of a
 * path. The path builders that take an id return a Result, since they check the id before joining
 * it under the SDK home. Most tests that build paths hold a TempHome, which redirects the home
 * while it lives, and derive the expected paths from that same object.
 */
#include "kivo_sdk/home/layout.hpp"

#include <gtest/gtest.h>

#include "kivo_testing/sdk/storage_test_util.hpp"

namespace kivo_sdk::home {
namespace {

using namespace kivo_sdk::testing;

TEST(HomeDirectory, SourcesInOrder) {
  struct Case {
    std::optional<std::string_view> env, passwd;
    std::string expected;
  };
  // An empty value counts as absent: an empty environment value with "/home/b" from passwd gives
  // "/home/b", and with both empty the current directory stands in.
  const std::vector<Case> cases = {
      {"/home/a", "/home/b", "/home/a"},
      {"", "/home/b", "/home/b"},
      {std::nullopt, "/home/b", "/home/b"},
      {std::nullopt, std::nullopt, "."},
      {"", "", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_home_directory(c.env, c.passwd), fs::path(c.expected));
  EXPECT_EQ(choose_home_directory(std::nullopt, std::nullopt) / ".kivo" / "sdk", fs::path("./.kivo/sdk"));
}

TEST(HomeDirectory, TreeFollowsHome) {
  TempHome home;
  EXPECT_EQ(sdk_home(), home.path() / ".kivo" / "sdk");
  EXPECT_EQ(users_dir(), home.sdk() / "users");
  EXPECT_EQ(sdk_logs_dir().dir, home.path() / ".kivo" / "logs");
  EXPECT_TRUE(sdk_logs_dir().enabled);
}

TEST(HomeDirectory, GivenHomeTakesPrecedenceWhileItLives) {
  // Taken before the override, so that the last check can show the earlier home coming back when
  // the TempHome goes out of scope.
  const fs::path env_home = sdk_home();
  {
    TempHome home;
    EXPECT_EQ(sdk_home(), home.sdk());
    EXPECT_EQ(users_dir(), home.users());
    EXPECT_EQ(user_params_file("u_1", "S1").value(), home.users() / "u_1" / "params" / "S1.toml");
    EXPECT_EQ(sdk_logs_dir().dir, home.path() / ".kivo" / "logs");
  }
  EXPECT_EQ(sdk_home(), env_home);
}

TEST(Validators, UserIds) {
  const std::string long80(80, 'a');
  struct Case {
    std::string id;
    bool valid;
  };
  // 80 characters pass and 81 do not. The registry's own file names are refused as exact names, so
  // "registry.toml2" is still a valid id, and "..." is an ordinary name unlike "." and "..". In
  // the last case the explicit length 3 keeps the NUL inside the string; without it the id would
  // be a plain "a", which is valid.
  const std::vector<Case> cases = {
      {"", true},
      {long80, true},
      {"registry.toml2", true},
      {"u_0123456789abcdef0123456789abcdef", true},
      {"A-b.c_9", true},
      {"...", true},
      {".", false},
      {"..", false},
      {"registry.toml", false},
      {"registry.lock", false},
      {"registry.toml.tmp", false},
      {"a/b", false},
      {"a b", false},
      {"caf\xc3\xa9", false},
      {std::string(81, 'a'), false},
      {"../x", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_user_id(c.id), c.valid) << c.id;
    EXPECT_EQ(require_storage_user_id(c.id).ok(), c.valid) << c.id;
  }
  auto e = require_storage_user_id("a/b");
  EXPECT_EQ(e.error(), SdkError(SdkError::Internal{"invalid SDK user id for storage: a/b"}));
  // The same refusal with the same text has another kind here: the storage check reports Internal,
  // the bundle check InvalidData.
  auto b = require_bundle_user_id("a/b");
  EXPECT_EQ(b.error(), SdkError(SdkError::InvalidData{"invalid SDK user id for storage: a/b"}));
}

TEST(Validators, SerialNumbers) {
  struct Case {
    std::string sn;
    bool valid;
  };
  // Unlike a user id, a serial number must not be empty, and its limit is 64 characters rather
  // than 80.
  const std::vector<Case> cases = {
      {"", false},
      {".", false},
      {"..", false},
      {std::string(65, 'S'), false},
      {"S/1", false},
      {"S 1", false},
      {std::string(64, 'S'), true},
      {"S1", true},
      {"GLV-01.a_b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_device_sn(c.sn).ok(), c.valid) << c.sn;
  EXPECT_EQ(
      validate_device_sn("S/1").error(),
      SdkError(SdkError::Internal{"invalid device serial number 'S/1'; expected a non-empty safe device serial name"}));
}

TEST(Layout, DefaultUserLivesInTheSdkHome) {
  TempHome home;
  // With an empty id the "users" and id parts of the path drop out, and the rest of the tree keeps
  // the same shape.
  EXPECT_EQ(user_tactile_dir("", "S1").value(), home.sdk() / "tactile" / "S1");
  EXPECT_EQ(user_tactile_dir("u_1", "S1").value(), home.sdk() / "users" / "u_1" / "tactile" / "S1");
  EXPECT_EQ(user_params_file("", "S1").value(), home.sdk() / "params" / "S1.toml");
  EXPECT_EQ(user_params_file("u_ab12", "S1").value(), home.sdk() / "users" / "u_ab12" / "params" / "S1.toml");
  EXPECT_EQ(user_hand_model_file("u_1", HandSide::Left).value(), home.sdk() / "users/u_1/models/left_hand.urdf");
  EXPECT_EQ(user_hand_model_file("", HandSide::Right).value(), home.sdk() / "models/right_hand.urdf");
  EXPECT_EQ(user_calibration_data_dir("u_1", "S1").value(), home.sdk() / "users/u_1/tactile/S1/calibration-data");
  const auto files = user_contact_model_files("u_1", "S1").value();
  EXPECT_EQ(files.dir, home.sdk() / "users/u_1/tactile/S1/model");
  EXPECT_EQ(files.safetensors, files.dir / "contact.safetensors");
  EXPECT_EQ(files.npz, files.dir / "contact.npz");
}

TEST(Layout, UserIdIsCheckedBeforeSerialNumber) {
  TempHome home;
  // Both arguments are invalid, and the error naming the user id shows which check comes first.
  auto r = user_params_file("a/b", "S/1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), SdkError(SdkError::Internal{"invalid SDK user id for storage: a/b"}));
  // With a valid user id, the same kind of call gets as far as refusing the serial number.
  auto sn = user_tactile_dir("u_1", "..");
  ASSERT_FALSE(sn.ok());
  EXPECT_TRUE(sn.error().is<SdkError::Internal>());
}

// user_dir is what a deletion or an export removes or reads: an id taken from
// a hand-edited registry must not lead out of the users directory, nor name
// the users directory itself.
TEST(Layout, UserDirRefusesIdsThatLeaveTheUsersDirectory) {
  TempHome home;
  // The empty id passes validate_user_id as the default user, but that user has no directory under
  // "users", so user_dir refuses it.
  for (std::string id : {"", ".", "..", "../x", "a/b", "registry.toml", "registry.lock", "registry.toml.tmp", "/etc"})
    EXPECT_FALSE(user_dir(id).ok()) << id;
  EXPECT_EQ(user_dir("u_1").value(), home.sdk() / "users" / "u_1");
}

TEST(Layout, HandModelPathPredicates) {
  TempHome home;
  const fs::path models = user_models_dir("u_1").value();
  struct Case {
    fs::path path;
    bool managed, extra;
  };
  // A managed path is exactly one of the two published names, directly in this user's models
  // directory. An extra one is another .urdf file there that carries a hand name, such as
  // "left_hand_v2.urdf". "Left_hand.urdf" is extra while "right_hand.URDF" is neither, so a
  // capital does not hide the hand name but does spoil the extension. No path here is both.
  const std::vector<Case> cases = {
      {models / "left_hand.urdf", true, false},
      {models / "right_hand.urdf", true, false},
      {models / "Left_hand.urdf", false, true},
      {home.sdk() / "other" / "left_hand.urdf", false, false},
      {models / "right_hand_old.urdf", false, true},
      {models / "left_hand_v2.urdf", false, true},
      {models / "right_hand.URDF", false, false},
      {models / "left.urdf", false, false},
      {models, false, false},
      {models / "sub" / "left_hand.urdf", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_managed_hand_model_path("u_1", c.path), c.managed) << c.path;
    EXPECT_EQ(is_extra_user_hand_model_path("u_1", c.path), c.extra) << c.path;
  }
  // An invalid user id gives false rather than an error, even for a path that matches for "u_1".
  EXPECT_FALSE(is_managed_hand_model_path("..", models / "left_hand.urdf"));
  EXPECT_FALSE(is_extra_user_hand_model_path("..", models / "left_hand_v2.urdf"));
}

TEST(Layout, EnsureParentDir) {
  TempHome home;
  const fs::path file = home.path() / "a" / "b" / "c.toml";
  ASSERT_TRUE(ensure_parent_dir(file).ok());
  EXPECT_TRUE(fs::is_directory(file.parent_path()));
  // A bare file name has an empty parent, so there is no directory to create and the call
  // succeeds.
  EXPECT_TRUE(ensure_parent_dir("c.toml").ok());
  // A regular file stands where a directory is needed, so creating "f/g" fails; the message names
  // that directory and not the file asked for.
  write_text(home.path() / "f", "x");
  auto r = ensure_parent_dir(home.path() / "f" / "g" / "c.toml");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().to_string().starts_with("Internal error: failed to create directory " +
                                                (home.path() / "f" / "g").string() + ": "))
      << r.error().to_string();
}

}  // namespace
}  // namespace kivo_sdk::home
