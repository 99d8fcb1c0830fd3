/*
 * Tests the two layers that delete a user's files: a recursive removal that never follows symbolic
 * links, and the move-aside step built for user directories. A user directory is first renamed to
 * a hidden sibling and then removed under that new name, so the two calls must come in this order.
 * Each test works in its own temporary home.
 */
#include "kivo_sdk/users/user_dirs.hpp"

#include <gtest/gtest.h>

#include "kivo_sdk/files/remove_tree.hpp"
#include "kivo_testing/sdk/storage_test_util.hpp"

namespace kivo_sdk::users {
namespace {

using namespace kivo_sdk::testing;

TEST(RemoveTree, LinksAreRemovedNotFollowed) {
  TempHome home;
  const fs::path outside = home.path() / "outside";
  write_text(outside / "keep.txt", "precious");
  const fs::path tree = home.path() / "tree";
  write_text(tree / "a" / "b" / "f.txt", "x");
  fs::create_directory_symlink(outside, tree / "a" / "link_to_dir");
  fs::create_symlink(outside / "keep.txt", tree / "link_to_file");
  // The result converts to false when nothing went wrong, also for a path that does not exist, as
  // the last check shows.
  EXPECT_FALSE(files::remove_tree_nofollow(tree));
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_EQ(read_text(outside / "keep.txt"), "precious");
  // The path itself a link: only the link goes.
  fs::create_directory_symlink(outside, home.path() / "top_link");
  EXPECT_FALSE(files::remove_tree_nofollow(home.path() / "top_link"));
  EXPECT_FALSE(fs::is_symlink(home.path() / "top_link"));
  EXPECT_EQ(read_text(outside / "keep.txt"), "precious");
  EXPECT_FALSE(files::remove_tree_nofollow(home.path() / "missing"));
}

TEST(UserDirs, MoveAsideThenRemove) {
  TempHome home;
  const fs::path dir = home.sdk() / "users" / "u_1";
  write_text(dir / "params" / "S1.toml", "a = 1\n");
  // Two layers to unwrap: ok() means no error, and the optional inside holds the new path, or
  // nothing when there was no directory to move.
  auto aside = move_user_dir_aside("u_1");
  ASSERT_TRUE(aside.ok());
  ASSERT_TRUE(aside->has_value());
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ((*aside)->parent_path(), home.sdk() / "users");
  EXPECT_TRUE((*aside)->filename().string().starts_with(".u_1.removing."));
  EXPECT_EQ(read_text(**aside / "params" / "S1.toml"), "a = 1\n");
  ASSERT_TRUE(remove_moved_user_dir(**aside).ok());
  EXPECT_FALSE(fs::exists(**aside));
  EXPECT_FALSE(move_user_dir_aside("u_1").value().has_value());  // no directory
}

// An id from a hand-edited registry cannot reach outside the users directory,
// nor the users directory itself.
TEST(UserDirs, RefusesIdsThatLeaveTheUsersDirectory) {
  TempHome home;
  write_text(home.sdk() / "users" / "registry.toml", "current_user_id = \"\"\nusers = []\n");
  write_text(home.sdk() / "x" / "keep.txt", "precious");
  // The empty id and "." would name the users directory itself, ".." its parent, "../x" the
  // sibling holding keep.txt, and "registry.toml" a file beside the user directories.
  for (std::string id : {"", "..", "../x", ".", "registry.toml"}) {
    auto r = move_user_dir_aside(id);
    ASSERT_FALSE(r.ok()) << id;
    EXPECT_EQ(r.error(), SdkError(SdkError::Internal{"invalid SDK user id for storage: " + id}));
  }
  EXPECT_EQ(read_text(home.sdk() / "x" / "keep.txt"), "precious");
  EXPECT_TRUE(fs::exists(home.sdk() / "users" / "registry.toml"));
}

}  // namespace
}  // namespace kivo_sdk::users
