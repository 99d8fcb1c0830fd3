// Creating, changing and removing SDK users in the registry, and the owner of
// an imported bundle.
#include "kivo_sdk/users/user_ops.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "kivo_sdk/users/registry.hpp"
#include "kivo_testing/sdk/storage_test_util.hpp"

namespace kivo_sdk::users {
namespace {

using namespace kivo_sdk::testing;

// Builds the expected error of the Internal kind, so that the comparisons below check the kind as
// well as the exact text.
SdkError internal(std::string text) { return SdkError(SdkError::Internal{std::move(text)}); }

// Googletest builds a new fixture for each test, so every test starts with its own home and the
// user counts below begin from the default user alone.
class UserOps : public ::testing::Test {
 protected:
  // Creates a user that the test takes for granted. A failure is recorded without stopping the
  // test, and an empty UserInfo comes back in place of dereferencing the failed result. The
  // streamed error is evaluated only when the check fails.
  UserInfo made(std::string name, std::optional<std::string> ext = std::nullopt,
                std::optional<std::string> desc = std::nullopt) {
    auto u = create_user(name, ext, desc);
    EXPECT_TRUE(u.ok()) << u.error().to_string();
    return u.ok() ? *u : UserInfo{};
  }
  std::string file_text() const { return read_text(home.users() / "registry.toml"); }

  TempHome home;
};

TEST_F(UserOps, CreateGivesANewUserThatIsNotCurrent) {
  const UserInfo u = made("  Alice\t", std::nullopt, std::string(" left-handed "));
  // The generated id is "u_" and 32 lowercase hex digits, and it also names the user's directory,
  // checked below.
  EXPECT_TRUE(std::regex_match(u.user_id, std::regex("u_[0-9a-f]{32}"))) << u.user_id;
  EXPECT_EQ(u.display_name, "Alice");
  EXPECT_EQ(u.description, "left-handed");
  EXPECT_FALSE(u.is_default);
  EXPECT_EQ(u.created_at, u.updated_at);
  EXPECT_EQ(u.external_id, std::nullopt);
  EXPECT_TRUE(fs::is_directory(home.users() / u.user_id));
  // The lock file must not outlive the call, or it would be left lying among the user directories.
  EXPECT_FALSE(fs::exists(home.users() / "registry.lock"));

  EXPECT_EQ(current_user().value().user_id, "");
  const auto all = list_users().value();
  // The default user is listed first although nobody created it, so every list size in these tests
  // is one more than the number of users made.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].display_name, "Default");
  EXPECT_EQ(all[1], u);
  // An absent external id writes no key at all, which keeps it distinct from an empty one.
  EXPECT_EQ(file_text().find("external_id"), std::string::npos);
}

TEST_F(UserOps, DisplayNamesAreExactAndDefaultIsTaken) {
  // The name is trimmed before it is compared, and the built-in default user takes part in the
  // uniqueness check.
  EXPECT_EQ(create_user("  Default ", std::nullopt, std::nullopt).error(),
            internal("SDK user display_name 'Default' already exists"));
  EXPECT_EQ(made("default").display_name, "default");  // case-sensitive
  EXPECT_EQ(create_user("default", std::nullopt, std::nullopt).error(),
            internal("SDK user display_name 'default' already exists"));
  // U+3000 is the ideographic space, so trimming has to cover more than the ASCII blanks for this
  // name to come out empty.
  EXPECT_EQ(create_user(" \u3000 ", std::nullopt, std::nullopt).error(),
            internal("user display_name must not be empty"));
  // The default user and "default"; the refused calls have stored nothing.
  EXPECT_EQ(list_users().value().size(), 2u);
}

// The names no user may have: refused by create and rename alike, with the
// same words a bundle's owner name gets.
TEST_F(UserOps, DisplayNamesWithoutControlsAndWithinTheirLength) {
  const UserInfo ann = made("Ann");
  for (const auto& c : unusable_display_names()) {
    SCOPED_TRACE(c.name);
    const SdkError refused(SdkError::InvalidData{"user display_name " + c.fault});
    EXPECT_EQ(create_user(c.display_name, std::nullopt, std::nullopt).error(), refused);
    EXPECT_EQ(update_user(ann.user_id, c.display_name, OptionalTextChange::keep(), OptionalTextChange::keep()).error(),
              refused);
  }
  // 256 characters, two bytes each, are a name.
  std::string longest;
  // Each pass adds one two-byte UTF-8 character, giving 512 bytes in all. A limit that counted
  // bytes would refuse this name.
  for (int i = 0; i < 256; ++i) longest += "\xC3\xA9";
  EXPECT_EQ(made(longest).display_name, longest);
  EXPECT_EQ(list_users().value().size(), 3u);
}

TEST_F(UserOps, ExternalIds) {
  made("A", std::string("ext-1"));
  // The external id is trimmed too, before the comparison, and the message quotes the trimmed
  // form.
  EXPECT_EQ(create_user("B", std::string(" ext-1 "), std::nullopt).error(),
            internal("external_id 'ext-1' is already bound to an SDK user"));
  // Users without one never clash.
  made("C");
  made("D");
  // Blanks are kept as an empty external id, which then clashes.
  const UserInfo e = made("E", std::string("   "));
  EXPECT_EQ(e.external_id, std::string());
  EXPECT_EQ(create_user("F", std::string(""), std::nullopt).error(),
            internal("external_id '' is already bound to an SDK user"));
  // The default user, A, C, D and E; B and F were refused.
  EXPECT_EQ(list_users().value().size(), 5u);
}

TEST_F(UserOps, UpdateRules) {
  const UserInfo a = made("A", std::string("ext-a"), std::string("desc"));
  const UserInfo b = made("B", std::string("ext-b"));
  // keep() leaves a text field as it is, set() stores a new text and clear() removes the field.
  // For the display name, which cannot be removed, std::nullopt means no change.
  const auto keep = OptionalTextChange::keep();

  EXPECT_EQ(update_user("", std::nullopt, keep, keep).error(), internal("default SDK user cannot be modified"));
  // Renaming to its own name is fine; to another user's name is not.
  auto same = update_user(a.user_id, std::string(" A "), keep, keep);
  ASSERT_TRUE(same.ok()) << same.error().to_string();
  EXPECT_EQ(same->display_name, "A");
  EXPECT_EQ(update_user(a.user_id, std::string("B"), keep, keep).error(),
            internal("SDK user display_name 'B' already exists"));
  EXPECT_EQ(update_user(a.user_id, std::string("Default"), keep, keep).error(),
            internal("SDK user display_name 'Default' already exists"));
  EXPECT_EQ(update_user(a.user_id, std::string(" "), keep, keep).error(),
            internal("user display_name must not be empty"));
  EXPECT_EQ(update_user(a.user_id, std::nullopt, OptionalTextChange::set("ext-b"), keep).error(),
            internal("external_id 'ext-b' is already bound to an SDK user"));
  EXPECT_TRUE(update_user(a.user_id, std::nullopt, OptionalTextChange::set("ext-a"), keep).ok());  // its own
  // The uniqueness checks come before the existence check.
  EXPECT_EQ(update_user("u_missing", std::string("B"), keep, keep).error(),
            internal("SDK user display_name 'B' already exists"));
  EXPECT_EQ(update_user("u_missing", std::string("Z"), keep, keep).error(), internal("SDK user 'u_missing' not found"));

  // One call changes all three fields: the external id becomes absent, while the description set
  // to blanks is trimmed to an empty text that is still present. The id and creation time must
  // stay.
  auto changed =
      update_user(a.user_id, std::string("Anna"), OptionalTextChange::clear(), OptionalTextChange::set("  "));
  ASSERT_TRUE(changed.ok()) << changed.error().to_string();
  EXPECT_EQ(changed->display_name, "Anna");
  EXPECT_EQ(changed->external_id, std::nullopt);
  EXPECT_EQ(changed->description, std::string());
  EXPECT_EQ(changed->created_at, a.created_at);
  EXPECT_EQ(changed->user_id, a.user_id);
  const std::string text = file_text();
  EXPECT_EQ(text.find("ext-a"), std::string::npos);
  // The first and last position agree only when the key does not occur twice.
  EXPECT_EQ(text.find("external_id"), text.rfind("external_id"));  // only B's is left
  EXPECT_EQ(UserRegistry::find_user(a.user_id).value(), *changed);

  auto cleared = update_user(b.user_id, std::nullopt, keep, OptionalTextChange::clear());
  ASSERT_TRUE(cleared.ok());
  EXPECT_EQ(cleared->description, std::nullopt);
  EXPECT_EQ(cleared->external_id, "ext-b");
}

TEST_F(UserOps, RemoveTakesTheDirectoryAndResetsTheCurrentUser) {
  const UserInfo a = made("A");
  const UserInfo b = made("B");
  write_text(home.users() / a.user_id / "params" / "S1.toml", "x = 1\n");
  // A file of the same name outside the users directory, which must survive the removal of both
  // users.
  write_text(home.sdk() / "params" / "S1.toml", "x = 0\n");
  ASSERT_TRUE(make_user_current(a.user_id).ok());
  EXPECT_EQ(current_user().value(), a);

  EXPECT_EQ(remove_user("").error(), internal("default SDK user cannot be deleted"));
  EXPECT_EQ(remove_user("u_missing").error(), internal("SDK user 'u_missing' not found"));
  EXPECT_EQ(list_users().value().size(), 3u);

  // The returned flag tells whether the removed user was the current one: false for B, and true
  // for A, after which the default user with its empty id is current again.
  EXPECT_EQ(remove_user(b.user_id).value(), false);
  EXPECT_EQ(current_user().value().user_id, a.user_id);
  EXPECT_EQ(remove_user(a.user_id).value(), true);
  EXPECT_EQ(current_user().value().user_id, "");
  EXPECT_EQ(list_users().value().size(), 1u);
  EXPECT_EQ(read_text(home.sdk() / "params" / "S1.toml"), "x = 0\n");
  // Nothing of the users is left in the users directory, moved aside or not.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(home.users())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"registry.toml"});
  EXPECT_EQ(make_user_current(a.user_id).error(), internal(fmt::format("SDK user '{}' not found", a.user_id)));
}

// A registry entry whose directory is missing (a delete whose write failed)
// is completed by the next delete.
TEST_F(UserOps, RemoveWithoutDirectory) {
  const UserInfo a = made("A");
  fs::remove_all(home.users() / a.user_id);
  // False because A was never made current; the missing directory is no error and the registry
  // entry still goes.
  EXPECT_EQ(remove_user(a.user_id).value(), false);
  EXPECT_EQ(list_users().value().size(), 1u);
}

TEST_F(UserOps, FailedRegistryWriteKeepsTheUserAndItsFiles) {
  const UserInfo a = made("A");
  write_text(home.users() / a.user_id / "params" / "S1.toml", "x = 1\n");
  const std::string before = file_text();
  // Makes a rename fail during the removal. The scoped object is declared after the setup, so
  // creating the user still uses the normal file operations, and its scope ends before the
  // fixture's home is destroyed.
  FaultyFileOps faulty(FileCall::Rename);
  ScopedFileOps scoped(faulty);
  auto r = remove_user(a.user_id);
  ASSERT_FALSE(r.ok());
  // Shows that the injected fault was really reached; the error text then ties the failure to
  // replacing the registry.
  EXPECT_TRUE(faulty.fired());
  EXPECT_NE(r.error().to_string().find("failed to replace SDK user registry"), std::string::npos)
      << r.error().to_string();
  EXPECT_EQ(file_text(), before);
  EXPECT_EQ(read_text(home.users() / a.user_id / "params" / "S1.toml"), "x = 1\n");
}

TEST_F(UserOps, BundleOwnerNames) {
  made("Operator");
  // The suffix is the last eight characters of the owner id below. With both the plain name and
  // this one taken, the search moves on to "Operator (2a3b4c5d-2)".
  made("Operator (2a3b4c5d)");
  const std::string owner = "u_0a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d";
  auto u = ensure_bundle_owner_user(owner, "  Operator ", std::string(" imported "));
  ASSERT_TRUE(u.ok()) << u.error().to_string();
  EXPECT_EQ(u->user_id, owner);
  EXPECT_EQ(u->display_name, "Operator (2a3b4c5d-2)");
  EXPECT_EQ(u->description, "imported");
  EXPECT_FALSE(u->is_default);
  EXPECT_EQ(u->created_at, u->updated_at);
  EXPECT_TRUE(fs::is_directory(home.users() / owner));
  EXPECT_EQ(current_user().value().user_id, "");

  // An existing owner comes back as stored.
  auto again = ensure_bundle_owner_user(owner, "Someone else", std::string("other"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *u);

  // The plain name, then the first suffix; a short id is its own suffix.
  EXPECT_EQ(ensure_bundle_owner_user("u_ffffffff11112222", "Fresh", std::nullopt).value().display_name, "Fresh");
  EXPECT_EQ(ensure_bundle_owner_user("u_eeeeeeee33334444", "Fresh", std::nullopt).value().display_name,
            "Fresh (33334444)");
  // An id of fewer than eight characters is used whole, and "abcdefgh" in the next check has
  // exactly eight.
  EXPECT_EQ(ensure_bundle_owner_user("short", "Fresh", std::nullopt).value().display_name, "Fresh (short)");
  EXPECT_EQ(ensure_bundle_owner_user("abcdefgh", "Fresh", std::nullopt).value().display_name, "Fresh (abcdefgh)");
  // The default user, the two Operators made first, the imported owner and the four Fresh users;
  // the repeated call for the same owner added none.
  EXPECT_EQ(list_users().value().size(), 8u);
}

TEST_F(UserOps, BundleOwnerRefusals) {
  // The text matches the one move_user_dir_aside gives for a bad id, but here the kind is
  // InvalidData, not Internal.
  EXPECT_EQ(ensure_bundle_owner_user("../x", "A", std::nullopt).error(),
            SdkError(SdkError::InvalidData{"invalid SDK user id for storage: ../x"}));
  EXPECT_EQ(ensure_bundle_owner_user("u_1", " ", std::nullopt).error(),
            internal("bundle owner display_name must not be empty"));
  // The default user: nothing is read or written.
  auto d = ensure_bundle_owner_user("", "ignored", std::nullopt);
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d->is_default);
  EXPECT_EQ(d->display_name, "Default");
  // Not even the users directory is created, since the default user is answered before any storage
  // is touched.
  EXPECT_FALSE(fs::exists(home.users()));
}

// Every candidate name taken but the last one: with n users one is always free.
TEST_F(UserOps, BundleOwnerNameSearchEndsFree) {
  made("N");
  made("N (12345678)");
  // Takes the suffixes -2 to -4, so that with the two names above five candidates are used up and
  // the sixth, -5, is the first free one.
  for (int k = 2; k <= 4; ++k) made(fmt::format("N (12345678-{})", k));
  EXPECT_EQ(ensure_bundle_owner_user("u_12345678", "N", std::nullopt).value().display_name, "N (12345678-5)");
}

}  // namespace
}  // namespace kivo_sdk::users
