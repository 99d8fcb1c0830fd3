/*
 * Checks that publishing a hand model replaces the user's file as a whole or leaves the old one in
 * place. The new text goes to a temporary file beside the target and is then renamed over it.
 * Faults injected at each of those steps must leave the previous model readable and no temporary
 * file behind.
 */
#include "kivo_sdk/home/hand_model.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "kivo_testing/sdk/storage_test_util.hpp"

namespace kivo_sdk::home {
namespace {

using namespace kivo_sdk::testing;

TEST(HandModel, PublishCreatesTheModelsDirectoryAndReplaces) {
  TempHome home;
  const fs::path models = home.sdk() / "users" / "u_1" / "models";
  auto first = publish_user_hand_model("u_1", HandSide::Left, "<robot name='a'/>");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value(), models / "left_hand.urdf");
  EXPECT_EQ(read_text(models / "left_hand.urdf"), "<robot name='a'/>");
  ASSERT_TRUE(publish_user_hand_model("u_1", HandSide::Left, "<robot name='b'/>").ok());
  EXPECT_EQ(read_text(models / "left_hand.urdf"), "<robot name='b'/>");
  EXPECT_TRUE(temp_files_in(models).empty());
}

TEST(HandModel, InvalidUserIdIsReturnedUnchanged) {
  TempHome home;
  auto r = publish_user_hand_model("../x", HandSide::Right, "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), SdkError(SdkError::Internal{"invalid SDK user id for storage: ../x"}));
}

TEST(HandModel, InjectedFailureKeepsThePreviousModel) {
  TempHome home;
  const fs::path models = home.sdk() / "models";
  // The temporary name ends in 32 hex digits the test cannot know, so messages are matched as
  // patterns. The fixed part of the path is escaped first, so that its dots match only dots.
  const std::string tmp =
      std::regex_replace((models / ".right_hand.urdf.").string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
      "[0-9a-f]{32}\\.tmp";
  const std::string target =
      std::regex_replace((models / "right_hand.urdf").string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
  struct Case {
    FileCall call;
    std::string pattern;
  };
  // Open, write and fsync fail before the rename is reached, so their message names the temporary
  // file alone; a failed rename names both paths.
  const std::vector<Case> cases = {
      {FileCall::Open, "Internal error: failed to write temporary hand model " + tmp + ": " + io_error_text()},
      {FileCall::Write, "Internal error: failed to write temporary hand model " + tmp + ": " + io_error_text()},
      {FileCall::Fsync, "Internal error: failed to write temporary hand model " + tmp + ": " + io_error_text()},
      {FileCall::Rename,
       "Internal error: failed to publish hand model " + tmp + " -> " + target + ": " + io_error_text()},
  };
  // The empty id stands for the default user, whose models sit directly under the SDK home. This
  // publish runs without faults and sets the text that every failure below must preserve.
  ASSERT_TRUE(publish_user_hand_model("", HandSide::Right, "old").ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(file_call_name(c.call));
    FaultyFileOps faulty(c.call);
    auto r = [&] {
      // The faulty operations are installed only for the publish call; the scope ends with the
      // lambda, before the checks read the files.
      ScopedFileOps scope(faulty);
      return publish_user_hand_model("", HandSide::Right, std::string(5000, 'n'));
    }();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(std::regex_match(r.error().to_string(), std::regex(c.pattern))) << r.error().to_string();
    EXPECT_EQ(read_text(models / "right_hand.urdf"), "old");
    EXPECT_TRUE(temp_files_in(models).empty());
  }
}

}  // namespace
}  // namespace kivo_sdk::home
