// The users family through its C entry points: records, argument rules,
// the registry's answers, and the bundle calls with the user-operation lock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "kivo_sdk/manager/sdk_manager.hpp"
#include "kivo_sdk/users/registry.hpp"
#include "kivo_sdk/users/user_ops.hpp"
#include "kivo_sdk_c.h"
#include "kivo_testing/sdk/bundle_fixture.hpp"
#include "kivo_testing/sdk/storage_test_util.hpp"

namespace {

namespace fs = std::filesystem;
using kivo_sdk::testing::read_text;
using kivo_sdk::testing::TempHome;
using kivo_sdk::testing::write_text;

// Copies the message, so that comparisons are by content and the text does not depend on what
// later calls do with the library's own string.
std::string last_error() { return kivo_last_error(); }

// Frees the record when the test is done with it.
struct UserRecord {
  // Zeroed from the start, so the destructor has a well-defined record to free even when an ASSERT
  // ends the test before the record is filled.
  KivoUserInfo info{};
  ~UserRecord() { kivo_user_info_free(&info); }
};

// Building a std::string from a null pointer is undefined, so a null field becomes a visible text.
// A missing field then fails as a plain mismatch, and null stays distinct from an empty string.
std::string text(const char* s) { return s != nullptr ? std::string(s) : std::string("(null)"); }

using kivo_sdk::bundle::testing::ScopedTmpdir;
using kivo_sdk::bundle::testing::tree;

// GoogleTest builds a new fixture for each test, so each test has its own home. The exact user
// counts below depend on that: a user left by another test would change them.
class CUsers : public ::testing::Test {
 protected:
  TempHome home;
};

TEST_F(CUsers, CreateGivesANewUsersRecord) {
  UserRecord alice;
  ASSERT_EQ(kivo_create_user("Alice", nullptr, nullptr, &alice.info), KIVO_OK) << last_error();
  // regex_match must cover the whole text, so an id is exactly 34 characters: the prefix u_ and 32
  // lower-case hexadecimal digits.
  EXPECT_TRUE(std::regex_match(text(alice.info.user_id), std::regex("u_[0-9a-f]{32}"))) << text(alice.info.user_id);
  EXPECT_EQ(text(alice.info.display_name), "Alice");
  // Optional texts that were not given come back as null pointers, not as empty strings, hence the
  // check on the raw pointer instead of through text().
  EXPECT_EQ(alice.info.description, nullptr);
  EXPECT_EQ(alice.info.external_id, nullptr);
  EXPECT_FALSE(alice.info.is_default);
  EXPECT_EQ(text(alice.info.created_at), text(alice.info.updated_at));

  UserRecord bob;
  ASSERT_EQ(kivo_create_user("Bob", "left-handed", "ext-7", &bob.info), KIVO_OK) << last_error();
  EXPECT_EQ(text(bob.info.description), "left-handed");
  EXPECT_EQ(text(bob.info.external_id), "ext-7");
}

TEST_F(CUsers, RefusedArgumentsLeaveTheRegistryAlone) {
  // The byte 0xFF can occur nowhere in UTF-8, so the decoder stops at index 0 with a sequence of 1
  // byte, as the expected messages say.
  const char bad[] = {'\xff', '\0'};
  // One zeroed record serves as output for the refused calls. Its user_id is checked once after
  // the loop, so a write by any of them would show there.
  KivoUserInfo untouched{};
  struct Case {
    std::function<int32_t()> call;
    int32_t status;
    std::string error;
  };
  // The lambdas marked [&] refer to bad and untouched, which are declared before the table and so
  // outlive it. KIVO_ERR_INVALID_ARG covers pointers and encodings refused at the C boundary;
  // deleting the default user is refused with KIVO_ERR_INTERNAL instead.
  const std::vector<Case> cases{
      {[] { return kivo_create_user("Alice", nullptr, nullptr, nullptr); }, KIVO_ERR_INVALID_ARG,
       "kivo_create_user: NULL out_user"},
      {[&] { return kivo_create_user("Alice", bad, nullptr, &untouched); }, KIVO_ERR_INVALID_ARG,
       "invalid UTF-8 in description: invalid utf-8 sequence of 1 bytes from index 0"},
      {[&] { return kivo_create_user("Alice", nullptr, bad, &untouched); }, KIVO_ERR_INVALID_ARG,
       "invalid UTF-8 in external_id: invalid utf-8 sequence of 1 bytes from index 0"},
      {[&] { return kivo_create_user(nullptr, nullptr, nullptr, &untouched); }, KIVO_ERR_INVALID_ARG,
       "null string pointer"},
      {[] { return kivo_current_user(nullptr); }, KIVO_ERR_INVALID_ARG, "kivo_current_user: NULL out_user"},
      {[] { return kivo_switch_user("", nullptr); }, KIVO_ERR_INVALID_ARG, "kivo_switch_user: NULL out_user"},
      {[] { return kivo_switch_to_default_user(nullptr); }, KIVO_ERR_INVALID_ARG,
       "kivo_switch_to_default_user: NULL out_user"},
      {[&] { return kivo_update_user("u_1", nullptr, &untouched); }, KIVO_ERR_INVALID_ARG,
       "kivo_update_user: NULL update"},
      {[] {
         // The count pointer is valid here, so the missing array pointer alone causes the refusal.
         size_t n = 0;
         return kivo_list_users(nullptr, &n);
       },
       KIVO_ERR_INVALID_ARG, "kivo_list_users: NULL out parameter"},
      {[] { return kivo_delete_user(nullptr); }, KIVO_ERR_INVALID_ARG, "null string pointer"},
      {[] { return kivo_delete_user(""); }, KIVO_ERR_INTERNAL, "Internal error: default SDK user cannot be deleted"},
      {[] { return kivo_user_data_export(nullptr, "x.zip"); }, KIVO_ERR_INVALID_ARG, "null string pointer"},
      {[] { return kivo_user_data_export("", nullptr); }, KIVO_ERR_INVALID_ARG, "null string pointer"},
      {[&] { return kivo_user_data_export("", bad); }, KIVO_ERR_INVALID_ARG,
       "invalid UTF-8 in C string: invalid utf-8 sequence of 1 bytes from index 0"},
      {[] { return kivo_user_data_import(nullptr); }, KIVO_ERR_INVALID_ARG, "null string pointer"},
      {[&] { return kivo_user_data_import(bad); }, KIVO_ERR_INVALID_ARG,
       "invalid UTF-8 in C string: invalid utf-8 sequence of 1 bytes from index 0"},
      {[] { return kivo_user_data_preview(nullptr); }, KIVO_ERR_INVALID_ARG, "null string pointer"},
      {[&] { return kivo_user_data_preview(bad); }, KIVO_ERR_INVALID_ARG,
       "invalid UTF-8 in C string: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The calls are lambdas and print nothing useful on failure; the index tells which row of the
    // table failed.
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].call(), cases[i].status);
    // Read straight after the call of the same row, before the next row's failure can replace the
    // message.
    EXPECT_EQ(last_error(), cases[i].error);
  }
  EXPECT_EQ(untouched.user_id, nullptr);
  // No refused call may create so much as an empty registry under the SDK directory.
  EXPECT_EQ(tree(home.sdk()), std::vector<std::string>{});
}

TEST_F(CUsers, UpdateChangesWhatItNamesOnly) {
  UserRecord bob;
  ASSERT_EQ(kivo_create_user("Bob", "first", "ext-1", &bob.info), KIVO_OK) << last_error();
  // The whole file text, kept to show that the refused updates below rewrite nothing, not even a
  // timestamp.
  const std::string registry = read_text(home.users() / "registry.toml");

  // The fields are, in order, display name, description, external id and the two clear flags for
  // the description and external id. Here the description is both set to "second" and cleared,
  // which contradicts itself and is refused; both_ext does the same with the external id.
  KivoUserUpdate both{nullptr, "second", nullptr, true, false};
  KivoUserInfo untouched{};
  EXPECT_EQ(kivo_update_user(bob.info.user_id, &both, &untouched), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "kivo_update_user: description and clear_description are mutually exclusive");
  KivoUserUpdate both_ext{nullptr, nullptr, "ext-2", false, true};
  EXPECT_EQ(kivo_update_user(bob.info.user_id, &both_ext, &untouched), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "kivo_update_user: external_id and clear_external_id are mutually exclusive");
  EXPECT_EQ(untouched.user_id, nullptr);
  EXPECT_EQ(read_text(home.users() / "registry.toml"), registry);

  // A null text means leave the field alone, so erasing one takes its clear flag. With only the
  // last flag set, "Bob" and "first" stay and the external id becomes null.
  KivoUserUpdate clear_ext{nullptr, nullptr, nullptr, false, true};
  UserRecord updated;
  ASSERT_EQ(kivo_update_user(bob.info.user_id, &clear_ext, &updated.info), KIVO_OK) << last_error();
  EXPECT_EQ(text(updated.info.user_id), text(bob.info.user_id));
  EXPECT_EQ(text(updated.info.display_name), "Bob");
  EXPECT_EQ(text(updated.info.description), "first");
  EXPECT_EQ(updated.info.external_id, nullptr);
  EXPECT_EQ(text(updated.info.created_at), text(bob.info.created_at));

  KivoUserUpdate rename{"Robert", "second", nullptr, false, false};
  UserRecord renamed;
  ASSERT_EQ(kivo_update_user(bob.info.user_id, &rename, &renamed.info), KIVO_OK) << last_error();
  EXPECT_EQ(text(renamed.info.display_name), "Robert");
  EXPECT_EQ(text(renamed.info.description), "second");

  UserRecord def;
  // The same update that just succeeded for Bob is refused here, so the refusal comes from the
  // user it is aimed at, not from its contents.
  EXPECT_EQ(kivo_update_user("", &rename, &def.info), KIVO_ERR_INTERNAL);
  EXPECT_EQ(last_error(), "Internal error: default SDK user cannot be modified");
}

TEST_F(CUsers, SwitchCurrentAndListAnswerWhatTheRegistryHolds) {
  UserRecord ann, bob;
  ASSERT_EQ(kivo_create_user("Ann", nullptr, nullptr, &ann.info), KIVO_OK) << last_error();
  ASSERT_EQ(kivo_create_user("Bob", nullptr, nullptr, &bob.info), KIVO_OK) << last_error();

  UserRecord switched, current;
  ASSERT_EQ(kivo_switch_user(bob.info.user_id, &switched.info), KIVO_OK) << last_error();
  EXPECT_EQ(text(switched.info.user_id), text(bob.info.user_id));
  ASSERT_EQ(kivo_current_user(&current.info), KIVO_OK) << last_error();
  EXPECT_EQ(text(current.info.user_id), text(bob.info.user_id));
  // Asks the C++ registry as well, so that the C calls are checked against it and not merely
  // against each other.
  EXPECT_EQ(kivo_sdk::users::current_user().value().user_id, text(bob.info.user_id));

  KivoUserInfo* users = nullptr;
  size_t count = 0;
  ASSERT_EQ(kivo_list_users(&users, &count), KIVO_OK) << last_error();
  const auto registry = kivo_sdk::users::list_users().value();
  // ASSERT, because the loop below uses count to index both lists; going on with unequal sizes
  // could read past the end of one.
  ASSERT_EQ(count, registry.size());
  // The default user, which nobody created, plus Ann and Bob.
  ASSERT_EQ(count, 3u);
  EXPECT_TRUE(users[0].is_default);
  EXPECT_EQ(text(users[0].user_id), "");
  EXPECT_EQ(text(users[0].display_name), "Default");
  for (size_t i = 0; i < count; ++i) {
    // Comparing index by index pins the order as well as the contents: the C array follows the
    // registry's own order.
    EXPECT_EQ(text(users[i].user_id), registry[i].user_id);
    EXPECT_EQ(text(users[i].display_name), registry[i].display_name);
    EXPECT_EQ(text(users[i].created_at), registry[i].created_at);
  }
  // The array came from the library and goes back through its matching function, with the same
  // count that kivo_list_users reported.
  kivo_user_info_array_free(users, count);

  UserRecord def, again;
  ASSERT_EQ(kivo_switch_to_default_user(&def.info), KIVO_OK) << last_error();
  EXPECT_TRUE(def.info.is_default);
  ASSERT_EQ(kivo_current_user(&again.info), KIVO_OK);
  EXPECT_EQ(text(again.info.user_id), "");

  EXPECT_EQ(kivo_switch_user("u_missing", &again.info), KIVO_ERR_INTERNAL);
  EXPECT_EQ(last_error(), "Internal error: SDK user 'u_missing' not found");
  ASSERT_EQ(kivo_delete_user(ann.info.user_id), KIVO_OK) << last_error();
  // Three users less Ann leaves the default user and Bob.
  EXPECT_EQ(kivo_sdk::users::list_users().value().size(), 2u);
}

// A NUL byte written into the registry by hand poisons nothing: the record
// is mended as it is read, and the users are still listed.
TEST_F(CUsers, ARegistryFieldWithANulByteIsMendedAndTheListServed) {
  UserRecord bob;
  ASSERT_EQ(kivo_create_user("Bob", nullptr, nullptr, &bob.info), KIVO_OK) << last_error();
  UserRecord switched;
  // Bob is made current so that kivo_current_user has to read the damaged record too, not just the
  // listing.
  ASSERT_EQ(kivo_switch_user(bob.info.user_id, &switched.info), KIVO_OK) << last_error();
  const fs::path registry = home.users() / "registry.toml";
  std::string toml = read_text(registry);
  const std::string name_line = "display_name = \"Bob\"";
  // Must hold before the replace below: std::string::replace throws when given npos as its
  // position.
  ASSERT_NE(toml.find(name_line), std::string::npos) << toml;
  toml.replace(toml.find(name_line), name_line.size(), "display_name = \"B\\u0000b\"");
  write_text(registry, toml);

  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character, standing where the NUL was.
  // The literal is split because a b directly after \xBD would be taken as another hexadecimal
  // digit of the escape.
  const std::string mended =
      "B\xEF\xBF\xBD"
      "b";
  UserRecord current;
  ASSERT_EQ(kivo_current_user(&current.info), KIVO_OK) << last_error();
  EXPECT_EQ(text(current.info.display_name), mended);
  KivoUserInfo* users = nullptr;
  // Starts at a wrong value, so the 2 checked below must have been written by the call.
  size_t count = 7;
  ASSERT_EQ(kivo_list_users(&users, &count), KIVO_OK) << last_error();
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(text(users[0].display_name), "Default");
  EXPECT_EQ(text(users[1].user_id), text(bob.info.user_id));
  EXPECT_EQ(text(users[1].display_name), mended);
  kivo_user_info_array_free(users, count);
}

TEST(CUserFree, FreeingTwiceOrNothingDoesNothing) {
  KivoUserInfo info{};
  // Four bytes hold "u_1" and its terminating NUL. The memory comes from malloc because
  // kivo_user_info_free releases it, and that must match how it was allocated.
  info.user_id = static_cast<char*>(std::malloc(4));
  std::strcpy(info.user_id, "u_1");
  kivo_user_info_free(&info);
  // The first free sets the pointer to null, which is what makes the second free of the same
  // record harmless.
  EXPECT_EQ(info.user_id, nullptr);
  kivo_user_info_free(&info);
  kivo_user_info_free(nullptr);
  kivo_user_info_array_free(nullptr, 0);
  // With a null array the count must be ignored: treating 3 as real would read records that do not
  // exist.
  kivo_user_info_array_free(nullptr, 3);
}

class CUserData : public CUsers {
 protected:
  CUserData() : tmp_("kivo_c_bundle_tmp_"), out_("kivo_c_bundle_out_"), tmpdir_(tmp_.path()) {}
  // The destructor body runs before the members are destroyed, so tmp_ still exists and can be
  // listed. This adds to every test of the fixture the check that no temporary file was left
  // behind.
  ~CUserData() override { EXPECT_EQ(tree(tmp_.path()), std::vector<std::string>{}); }

  // A user with a left hand model.
  std::string user_with_data(const char* name) {
    UserRecord u;
    // EXPECT, since this function returns a value and ASSERT cannot be used in it.
    EXPECT_EQ(kivo_create_user(name, nullptr, nullptr, &u.info), KIVO_OK) << last_error();
    // Copied out before u goes out of scope and frees the strings of its record.
    const std::string id = text(u.info.user_id);
    write_text(kivo_sdk::home::user_hand_model_file(id, kivo_sdk::home::HandSide::Left).value(),
               kivo_sdk::bundle::testing::usable_urdf(kivo_sdk::home::HandSide::Left, "l"));
    return id;
  }

  // Keep this order: members are built as declared, and tmpdir_ is given the path of tmp_. They
  // are destroyed in reverse, so tmpdir_ ends before the directory it points to is removed.
  kivo_testing::TempDir tmp_;
  kivo_testing::TempDir out_;
  ScopedTmpdir tmpdir_;
};

TEST_F(CUserData, ExportChecksTheUserBeforeThePath) {
  const std::string id = user_with_data("Ann");
  const fs::path txt = out_.path() / "out.txt";
  EXPECT_EQ(kivo_user_data_export(id.c_str(), txt.c_str()), KIVO_ERR_INTERNAL);
  EXPECT_EQ(last_error(), "Internal error: export path must end in .zip");
  // The path is as wrong as in the call before, yet the answer is about the user. That shows the
  // user is looked up first.
  EXPECT_EQ(kivo_user_data_export("x", txt.c_str()), KIVO_ERR_INTERNAL);
  EXPECT_EQ(last_error(), "Internal error: SDK user 'x' not found");
  EXPECT_EQ(tree(out_.path()), std::vector<std::string>{});

  const fs::path zip = out_.path() / "ann.zip";
  ASSERT_EQ(kivo_user_data_export(id.c_str(), zip.c_str()), KIVO_OK) << last_error();
  EXPECT_EQ(kivo_user_data_preview(zip.c_str()), KIVO_OK) << last_error();
  // The bundle is imported into the home it was exported from, where Ann still exists, and that
  // must succeed.
  EXPECT_EQ(kivo_user_data_import(zip.c_str()), KIVO_OK) << last_error();
  const fs::path missing = out_.path() / "missing.zip";
  EXPECT_EQ(kivo_user_data_import(missing.c_str()), KIVO_ERR_NOT_FOUND);
  EXPECT_EQ(last_error(), "Path not found: bundle not found: " + missing.string());
}

// Export and import wait for the user-operation lock; preview takes none.
TEST_F(CUserData, ExportAndImportWaitForTheUserOperationLockAndPreviewDoesNot) {
  const std::string id = user_with_data("Ann");
  const fs::path zip = out_.path() / "ann.zip";
  ASSERT_EQ(kivo_user_data_export(id.c_str(), zip.c_str()), KIVO_OK) << last_error();

  // Taken on the global manager before the threads start, so neither exporter nor importer can get
  // it first.
  auto held = kivo_sdk::manager::sdk_manager_global()->lock_user_operations().value();
  // 1 stands for "not returned yet" and is replaced by the status when a call ends. The values are
  // atomic because this thread reads them while the workers may be writing.
  std::atomic<int> export_rc{1}, import_rc{1}, preview_rc{1};
  std::thread exporter([&] { export_rc = kivo_user_data_export(id.c_str(), (out_.path() / "again.zip").c_str()); });
  std::thread importer([&] { import_rc = kivo_user_data_import(zip.c_str()); });
  std::thread previewer([&] { preview_rc = kivo_user_data_preview(zip.c_str()); });
  // The join is itself part of the check: the lock is released further down, so a preview that
  // waited for it would hang the test here.
  previewer.join();  // done while the lock is held
  EXPECT_EQ(preview_rc.load(), KIVO_OK);
  EXPECT_EQ(export_rc.load(), 1);
  EXPECT_EQ(import_rc.load(), 1);
  EXPECT_FALSE(fs::exists(out_.path() / "again.zip"));
  // Has to come before the two joins, since both threads wait for this lock and would otherwise
  // never finish.
  held.unlock();
  exporter.join();
  importer.join();
  EXPECT_EQ(export_rc.load(), KIVO_OK);
  EXPECT_EQ(import_rc.load(), KIVO_OK);
}

// Every bundle of the user-data preview test's hostile and valid list, run
// by testing/python/hostile_bundles.py: through both entry
// points, the status and last error the list gives, and no trace.
TEST(UserDataBundleHostileC, ImportsAndPreviewsEveryCase) {
  const char* cases_path = std::getenv("KIVO_BUNDLE_CASES");
  if (cases_path == nullptr || *cases_path == '\0') GTEST_SKIP() << "run by hostile_bundles.py";
  const nlohmann::json cases = nlohmann::json::parse(std::ifstream(cases_path));
  // An empty list would pass without testing anything, so it counts as a failure.
  ASSERT_FALSE(cases.empty());
  for (const nlohmann::json& c : cases) {
    const std::string name = c.at("name");
    SCOPED_TRACE(name);
    const std::string file = c.at("file");
    // A new home and temporary directory for each case, so what a valid bundle imports cannot
    // disturb the empty-directory checks of the next case.
    TempHome home;
    kivo_testing::TempDir tmp("kivo_c_bundle_tmp_");
    const ScopedTmpdir tmpdir(tmp.path());
    const bool large = c.contains("max_file_written") || c.contains("max_total_written");
    using Entry = int32_t (*)(const char*);
    // Preview and import share one signature and must give the same status and message for a
    // bundle. Preview goes first, while the home is still untouched by an import.
    for (Entry entry : {&kivo_user_data_preview, &kivo_user_data_import}) {
      if (large && entry == &kivo_user_data_import) continue;  // the same extraction again
      const int32_t rc = entry(file.c_str());
      EXPECT_EQ(rc, c.at("status").get<int>()) << (rc == 0 ? "ok" : last_error());
      if (rc != 0) {
        const std::string want = c.at("message");
        // A case without a "match" member is compared exactly; "prefix" leaves whatever follows
        // the wanted text unchecked.
        const std::string match = c.value("match", "exact");
        if (match == "exact") {
          EXPECT_EQ(last_error(), want);
        } else if (match == "prefix") {
          EXPECT_TRUE(last_error().starts_with(want)) << last_error();
        }
        // Checked for failures alone, because a successful import is expected to leave data in the
        // home.
        EXPECT_EQ(tree(home.sdk()), std::vector<std::string>{});
      }
      // Applies to success and failure alike, and after each entry point, so a leftover is
      // reported against the call that made it.
      EXPECT_EQ(tree(tmp.path()), std::vector<std::string>{});
    }
  }
}

}  // namespace
