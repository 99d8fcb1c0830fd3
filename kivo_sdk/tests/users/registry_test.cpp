/*
 * Checks the user registry against real files under a temporary home: reading and mending the
 * TOML, replacing the file, and the lock that guards changes. UserRegistry works through static
 * calls that find the file from the home directory, so the state they share is on disk, and
 * threads or processes meet only there. A change takes the lock, reads, edits and writes, and
 * holds the lock until the write has returned. The write fills a temporary file under a fresh name
 * and renames it over the registry, which is why a failure part-way leaves the old text. Faults
 * are injected by swapping the file operations for a scope.
 */
#include "kivo_sdk/users/registry.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <regex>
#include <set>
#include <thread>

#include <toml++/toml.h>

#include "kivo_rt/log.hpp"
#include "kivo_sdk/users/registry_toml.hpp"
#include "kivo_testing/sdk/storage_test_util.hpp"

namespace kivo_sdk::users {
namespace {

using namespace kivo_sdk::testing;
using namespace std::chrono_literals;

// The fields are, in order, id, display name, description, default flag, creation time, update
// time and external id; the aggregates further down rely on the same order. The times are fixed so
// that records compare equal after a write and a read.
UserInfo user(std::string id, std::string name) {
  return UserInfo{
      std::move(id), std::move(name), std::nullopt, false, "2026-05-14T08:15:30+00:00", "2026-05-14T08:15:30.250+00:00",
      std::nullopt};
}

std::string error_text(const SdkError& e) { return e.to_string(); }

// Each test gets a new home. `home` must stay the first member: members are initialised in the
// order they are declared, and both paths are built from it. The users directory is not made here;
// some tests need it to be missing or to be a file.
class Registry : public ::testing::Test {
 protected:
  TempHome home;
  fs::path users = home.sdk() / "users";
  fs::path file = users / "registry.toml";
};

// The fraction may be missing or have 3, 6 or 9 digits, and the offset is written as +00:00, not
// Z. The call is repeated because the number of digits can depend on the moment.
TEST(Rfc3339, FormOfNow) {
  const std::regex form(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.(\d{3}|\d{6}|\d{9}))?\+00:00)");
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(std::regex_match(now_rfc3339(), form)) << now_rfc3339();
  const UserInfo d = UserInfo::default_user();
  EXPECT_EQ(d.user_id, "");
  EXPECT_EQ(d.display_name, "Default");
  EXPECT_TRUE(d.is_default);
  // Two separate readings of the clock would not guarantee this.
  EXPECT_EQ(d.created_at, d.updated_at);
}

// A missing file is a valid state, the one before the first write, and reading must not create it,
// as the check near the end shows.
TEST_F(Registry, NoFileReadsAsTheDefaultUserAlone) {
  auto r = UserRegistry::read();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->current_user_id, "");
  ASSERT_EQ(r->users.size(), 1u);
  EXPECT_EQ(r->users[0].display_name, "Default");
  EXPECT_TRUE(r->users[0].is_default);
  EXPECT_EQ(UserRegistry::find_user("").value().display_name, "Default");
  EXPECT_EQ(UserRegistry::current_user_id().value(), "");
  // An unknown id is an error and does not fall back to the default user.
  EXPECT_EQ(UserRegistry::find_user("u_x").error(), SdkError(SdkError::Internal{"SDK user 'u_x' not found"}));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(UserRegistry::file_path(), file);
}

// The file names a current user who is not in it and has no default user. Reading resets the
// current id to the empty one, which is the default user's, and puts that user first, so Ann moves
// to index 1.
TEST_F(Registry, ReadNormalises) {
  write_text(file,
             "current_user_id = \"u_gone\"\n\n[[users]]\nuser_id = \"u_1\"\ndisplay_name = \"Ann\"\n"
             "is_default = false\ncreated_at = \"a\"\nupdated_at = \"b\"\nshoe_size = 42\n");
  auto r = UserRegistry::read();
  ASSERT_TRUE(r.ok()) << error_text(r.error());
  EXPECT_EQ(r->current_user_id, "");
  ASSERT_EQ(r->users.size(), 2u);
  EXPECT_TRUE(r->users[0].is_default);
  EXPECT_EQ(r->users[1], (UserInfo{"u_1", "Ann", std::nullopt, false, "a", "b", std::nullopt}));
  // The unknown key is gone after the next write.
  ASSERT_TRUE(UserRegistry::write(*r).ok());
  EXPECT_EQ(read_text(file).find("shoe_size"), std::string::npos);
  // What read() returns is already normalised, so writing it and reading it again must change
  // nothing.
  EXPECT_EQ(UserRegistry::read().value(), *r);
}

// A record that is no user costs only itself: the others are served, the
// log names it, and it stays in the file; a record whose texts no host can be
// given is mended.
TEST_F(Registry, OneBadRecordCostsOnlyItself) {
  // Builds one `[[users]]` entry. The id is inserted as it is, without escaping, and `rest`
  // supplies the remaining lines, so a case can leave a field out or break it.
  const auto record = [](std::string_view id, std::string_view rest) {
    return fmt::format("\n[[users]]\nuser_id = \"{}\"\nis_default = false\n{}", id, rest);
  };
  const std::string times = "created_at = \"a\"\nupdated_at = \"b\"\n";
  struct Case {
    const char* name;
    std::string bad;  // the second of three records
    // Empty where the record is skipped, otherwise the record as read() must serve it after the
    // repair.
    std::optional<UserInfo> kept;
    std::string log;
  };
  // The logged index counts from zero, so the second record is users[1]. A control character is
  // replaced by U+FFFD, the bytes EF BF BD, and a name that is too long is cut to the limit. The
  // expected name is split into two literals because a `b` directly after \xBD would be read as
  // another hex digit.
  const Case cases[] = {
      {"missing created_at", record("u_2", "display_name = \"Bo\"\nupdated_at = \"b\"\n"), std::nullopt,
       "SDK user registry: users[1] skipped (kept in the file): missing field `created_at` in users[1]"},
      {"unquoted date-time",
       record("u_2", "display_name = \"Bo\"\ncreated_at = 2026-05-14T08:15:30Z\nupdated_at = \"b\"\n"), std::nullopt,
       "SDK user registry: users[1] skipped (kept in the file): invalid type: datetime, expected a string for key "
       "`created_at` in users[1]"},
      {"NUL in the display name", record("u_2", "display_name = \"Bo\\u0000b\"\n" + times),
       UserInfo{"u_2",
                "Bo\xEF\xBF\xBD"
                "b",
                std::nullopt, false, "a", "b", std::nullopt},
       "SDK user registry: users[1] (u_2) repaired: display_name contains a control character"},
      {"display name of 100000 characters",
       record("u_2", "display_name = \"" + std::string(100000, 'x') + "\"\n" + times),
       UserInfo{"u_2", std::string(kMaxDisplayNameChars, 'x'), std::nullopt, false, "a", "b", std::nullopt},
       "SDK user registry: users[1] (u_2) repaired: display_name is longer than 256 characters"},
      {"NUL in the description", record("u_2", "display_name = \"Bo\"\ndescription = \"x\\u0000\"\n" + times),
       UserInfo{"u_2", "Bo", "x\xEF\xBF\xBD", false, "a", "b", std::nullopt},
       "SDK user registry: users[1] (u_2) repaired: description contains a NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so that the count below starts at zero.
    kivo::log::ScopedCapture log(kivo::log::Level::Warn);
    // The current user is the last record, after the bad one, so the check also shows that reading
    // goes on past it and that the current id still finds its user.
    write_text(file, "current_user_id = \"u_3\"\n" + record("u_1", "display_name = \"Ann\"\n" + times) + c.bad +
                         record("u_3", "display_name = \"Cy\"\n" + times));
    auto r = UserRegistry::read();
    ASSERT_TRUE(r.ok()) << error_text(r.error());
    EXPECT_EQ(r->current_user_id, "u_3");
    std::vector<std::string> ids;
    for (const UserInfo& u : r->users) ids.push_back(u.user_id);
    // The default user is not in the file; reading adds it in front, which explains the empty
    // first id.
    const std::vector<std::string> expected_ids =
        c.kept ? std::vector<std::string>{"", "u_1", "u_2", "u_3"} : std::vector<std::string>{"", "u_1", "u_3"};
    EXPECT_EQ(ids, expected_ids);
    if (c.kept) {
      // Index 2 because the default user and u_1 come before it.
      EXPECT_EQ(r->users[2], *c.kept);
    }
    // Has to be counted before the second read further down, which meets a skipped record again.
    EXPECT_EQ(log->count_containing(kivo::log::Level::Warn, "kivo_sdk::users", c.log), 1u);
    // A write keeps a skipped record as it was: it is skipped again.
    ASSERT_TRUE(UserRegistry::write(*r).ok());
    if (!c.kept) {
      EXPECT_NE(read_text(file).find("u_2"), std::string::npos) << read_text(file);
    }
    EXPECT_EQ(UserRegistry::read().value().users, r->users);
  }
}

// A skipped record is written back whole: tables and arrays of tables inside
// it stay inside it, however deep, rather than turning into tables of the
// file, and a second write writes the same text.
TEST(RegistryToml, SkippedRecordKeepsTheTablesInsideIt) {
  // The number in display_name makes the record unreadable. Around it stand the shapes that are
  // hard to write back: a string that begins with a line break, a table within a table, and an
  // array of tables.
  const std::string text =
      "current_user_id = \"\"\n\n[[users]]\nuser_id = \"u_2\"\ndisplay_name = 7\n"
      "note = \"\\nstarts with a line break\"\n[users.prefs]\ntheme = \"dark\"\n[users.prefs.colours]\nfg = "
      "1\n[[users.devices]]\nsn = \"GL-1\"\n"
      "[[users.devices]]\nsn = \"GL-2\"\n";
  const UserRegistryFile read = parse_registry_toml(text).value();
  ASSERT_EQ(read.unreadable_users.size(), 1u);
  const std::string written = registry_to_toml(read);
  auto again = parse_registry_toml(written);
  ASSERT_TRUE(again.ok()) << again.error();
  // Compares the parsed registries, including the skipped record; the next line compares the text,
  // so repeated writes cannot make the file drift.
  EXPECT_EQ(*again, read) << written;
  EXPECT_EQ(registry_to_toml(*again), written);
  // Parsed with the library directly, to look at the structure itself: a nested table written
  // without its parent's path would show up as a third key at the root.
  const toml::table root = toml::parse(written);
  EXPECT_EQ(root.size(), 2u) << written;  // current_user_id and users alone
  // The skipped record is found at users[0], so parsing and writing at this level put no default
  // user before it.
  EXPECT_EQ(root.at_path("users[0].prefs.colours.fg").value<std::int64_t>(), 1);
  EXPECT_EQ(root.at_path("users[0].devices[1].sn").value<std::string>(), "GL-2");
}

// Reading a broken file as an empty registry would be costly, because the next write would replace
// the users still in it. So each of these must be an error that names the file.
TEST_F(Registry, UnreadableFilesAreErrorsNotEmptyRegistries) {
  const std::string user_lines = "user_id = \"\"\ndisplay_name = \"Default\"\nis_default = true\n";
  struct Case {
    const char* name;
    std::string text;
    std::string head;
  };
  // The first case has a complete user record, so the repeated key is its only defect. The last is
  // valid TOML whose `users` has the wrong type, and it must fail in the same way as bad syntax.
  const std::vector<Case> cases = {
      {"duplicate key",
       "current_user_id = \"\"\ncurrent_user_id = \"\"\n[[users]]\n" + user_lines +
           "created_at = \"a\"\nupdated_at = \"b\"\n",
       "failed to parse SDK user registry "},
      {"syntax error", "current_user_id = \n", "failed to parse SDK user registry "},
      {"users not an array", "current_user_id = \"\"\nusers = 3\n", "failed to parse SDK user registry "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(file, c.text);
    auto r = UserRegistry::read();
    ASSERT_FALSE(r.ok());
    // Only the start is compared; the parser's own wording follows the path.
    EXPECT_TRUE(error_text(r.error()).starts_with("Internal error: " + c.head + file.string() + ": "))
        << error_text(r.error());
    // The shortcut for the current id must fail as well, and not answer with the default user's
    // empty id.
    EXPECT_FALSE(UserRegistry::current_user_id().ok());
  }
  // A registry that exists but cannot be read is not "no registry".
  fs::remove(file);
  // A directory at the file's path exists but cannot be read as a file, which stands for any read
  // failure other than a missing file.
  fs::create_directories(file);
  auto dir = UserRegistry::read();
  ASSERT_FALSE(dir.ok());
  EXPECT_TRUE(error_text(dir.error()).starts_with("Internal error: failed to read SDK user registry " + file.string()))
      << error_text(dir.error());
  fs::remove_all(users);
  // Now a parent in the path is a regular file. The system reports this differently from a missing
  // file, and it must not count as a missing registry either.
  write_text(users, "not a directory");
  auto notdir = UserRegistry::read();
  ASSERT_FALSE(notdir.ok());
  EXPECT_TRUE(error_text(notdir.error()).starts_with("Internal error: failed to read SDK user registry "));
}

// Pins the exact text: the order of the keys, the blank line before each record, and optional
// fields left out entirely when they are empty. The default user shows the short form and u_1 the
// full one.
TEST_F(Registry, WrittenLayout) {
  UserRegistryFile reg;
  reg.current_user_id = "u_1";
  UserInfo d{"", "Default", std::nullopt, true, "t0", "t0", std::nullopt};
  UserInfo full{"u_1", "Ann", "left-handed", false, "t1", "t2", "ext-7"};
  reg.users = {d, full};
  ASSERT_TRUE(UserRegistry::write(reg).ok());
  EXPECT_EQ(read_text(file),
            "current_user_id = \"u_1\"\n"
            "\n[[users]]\nuser_id = \"\"\ndisplay_name = \"Default\"\nis_default = true\n"
            "created_at = \"t0\"\nupdated_at = \"t0\"\n"
            "\n[[users]]\nuser_id = \"u_1\"\ndisplay_name = \"Ann\"\ndescription = \"left-handed\"\n"
            "is_default = false\ncreated_at = \"t1\"\nupdated_at = \"t2\"\nexternal_id = \"ext-7\"\n");
  EXPECT_EQ(temp_files_in(users), std::vector<std::string>{});
  EXPECT_EQ(UserRegistry::read().value(), reg);
}

// The text is TOML for other readers too: Python's tomllib reads back every
// string, and the keys come in the registry's order.
TEST_F(Registry, TextIsReadByPythonTomllib) {
  // A non-zero result covers both a missing python3 and one older than 3.11, which has no tomllib.
  if (std::system("python3 -c 'import tomllib' 2>/dev/null") != 0) GTEST_SKIP() << "python3 tomllib not available";
  UserRegistryFile reg;
  reg.current_user_id = "u_2";
  // The display name gathers what a basic TOML string has to escape: the quote, the backslash,
  // line breaks and control characters including DEL. The description holds UTF-8 text. The space
  // after \x07 also ends that escape, since the `d` of the next word is a hex digit.
  reg.users = {UserInfo{"", "Default", std::nullopt, true, "t0", "t0", std::nullopt},
               UserInfo{"u_2", "Quote \" back \\ tab\t nl\n cr\r bell\x07 del\x7f", "caf\xc3\xa9 \xe6\x97\xa5", false,
                        "2026-05-14T08:15:30.250+00:00", "2026-05-14T08:15:30+00:00", "'single'"}};
  ASSERT_TRUE(UserRegistry::write(reg).ok());
  const std::string script =
      "import json,sys,tomllib\n"
      "d=tomllib.load(open(sys.argv[1],'rb'))\n"
      "print(json.dumps([list(d.keys())]+[list(u.items()) for u in d['users']]))\n";
  write_text(home.path() / "check.py", script);
  const std::string cmd = "python3 " + (home.path() / "check.py").string() + " " + file.string();
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose returns the script's exit status, so a file that tomllib rejects fails here and not as
  // a puzzling difference in the output.
  ASSERT_EQ(::pclose(p), 0) << out;
  EXPECT_EQ(out,
            "[[\"current_user_id\", \"users\"], "
            "[[\"user_id\", \"\"], [\"display_name\", \"Default\"], [\"is_default\", true], "
            "[\"created_at\", \"t0\"], [\"updated_at\", \"t0\"]], "
            "[[\"user_id\", \"u_2\"], [\"display_name\", \"Quote \\\" back \\\\ tab\\t nl\\n cr\\r bell\\u0007 "
            "del\\u007f\"], [\"description\", \"caf\\u00e9 \\u65e5\"], [\"is_default\", false], "
            "[\"created_at\", \"2026-05-14T08:15:30.250+00:00\"], [\"updated_at\", \"2026-05-14T08:15:30+00:00\"], "
            "[\"external_id\", \"'single'\"]]]\n");
}

// Each step of the write fails once: opening, writing and syncing the temporary file, then
// renaming it. After each, the registry must hold its old text and no temporary file may remain.
TEST_F(Registry, InjectedWriteFailureKeepsTheOldFile) {
  UserRegistryFile before = UserRegistry::read().value();
  ASSERT_TRUE(UserRegistry::write(before).ok());
  const std::string old_text = read_text(file);
  UserRegistryFile after = before;
  after.users.push_back(user("u_new", "New"));
  // The temporary's name is new at each write: ".registry.toml.{uuid}.tmp".
  const std::string tmp =
      std::regex_replace((users / ".registry.toml.").string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
      "[0-9a-f-]{36}\\.tmp";
  struct Case {
    FileCall call;
    std::string message;  // a regular expression
  };
  const std::string why = ": " + io_error_text();
  const std::vector<Case> cases = {
      {FileCall::Open, "failed to write SDK user registry temp file " + tmp + why},
      {FileCall::Write, "failed to write SDK user registry temp file " + tmp + why},
      {FileCall::Fsync, "failed to write SDK user registry temp file " + tmp + why},
      {FileCall::Rename,
       "failed to replace SDK user registry " + std::regex_replace(file.string(), std::regex(R"([.])"), R"(\.)") + why},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(file_call_name(c.call));
    FaultyFileOps faulty(c.call);
    // The lambda keeps the faulty operations in place for the write alone; the checks after it
    // must use the real ones.
    auto r = [&] {
      ScopedFileOps scope(faulty);
      return UserRegistry::write(after);
    }();
    ASSERT_FALSE(r.ok());
    const auto* internal = r.error().get_if<SdkError::Internal>();
    ASSERT_NE(internal, nullptr);
    EXPECT_TRUE(std::regex_match(internal->message, std::regex(c.message))) << internal->message;
    EXPECT_EQ(read_text(file), old_text);
    EXPECT_EQ(temp_files_in(users), std::vector<std::string>{});
  }
  // The same value goes through once no fault is injected, so the failures above came from the
  // faults and not from the data.
  ASSERT_TRUE(UserRegistry::write(after).ok());
  EXPECT_EQ(UserRegistry::read().value(), after);
}

TEST_F(Registry, UsersDirectoryThatIsAFile) {
  write_text(users, "x");
  // read() fails here too, because the users path is a file, so value_or supplies an empty
  // registry just to have something to write.
  auto w = UserRegistry::write(UserRegistry::read().value_or(UserRegistryFile{}));
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(error_text(w.error()).starts_with("Internal error: failed to create SDK users directory " +
                                                users.string() + ": "));
  // Locking needs the directory for its lock file and so reports the same failure, without
  // waiting.
  auto l = UserRegistry::lock();
  ASSERT_FALSE(l.ok());
  EXPECT_TRUE(error_text(l.error()).starts_with("Internal error: failed to create SDK users directory "));
}

// ---- lock --------------------------------------------------------------------

void set_mtime(const fs::path& p, std::chrono::seconds offset_from_now) {
  // The offset is added to the current time: -31 s makes the file 31 seconds old, and a positive
  // offset dates it in the future. utimensat takes the access time first and the modification time
  // second; both are set.
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct timespec times[2] = {now, now};
  times[0].tv_sec += offset_from_now.count();
  times[1].tv_sec += offset_from_now.count();
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// The lock lives as long as the returned object: the file is there inside the block and gone once
// the object is destroyed. The file stays empty, so nothing about the holder can be read from it.
TEST_F(Registry, LockCreatesAndRemovesTheLockFile) {
  {
    auto lock = UserRegistry::lock();
    ASSERT_TRUE(lock.ok()) << error_text(lock.error());
    EXPECT_TRUE(fs::exists(users / "registry.lock"));
    EXPECT_EQ(lock->path(), users / "registry.lock");
    EXPECT_EQ(read_text(users / "registry.lock"), "");
  }
  EXPECT_FALSE(fs::exists(users / "registry.lock"));
}

// A lock file that nobody holds the directory lock for was left by a holder
// that died, whatever its age: the next locker takes the lock at once.
TEST_F(Registry, LockFilesWithoutAHolderAreBrokenAtOnce) {
  // By age alone, files of one second or less would not be stale. That they are taken just as
  // quickly as the 31-second one shows that age plays no part when nobody holds the directory
  // lock.
  for (auto offset : {-31s, -1s, 0s, 3600s}) {  // old, young, new, dated in the future
    SCOPED_TRACE(offset.count());
    fs::create_directories(users);
    write_text(users / "registry.lock", "");
    set_mtime(users / "registry.lock", offset);
    const auto start = std::chrono::steady_clock::now();
    {
      auto lock = UserRegistry::lock();
      ASSERT_TRUE(lock.ok()) << error_text(lock.error());
      // Allows for a slow machine but not for waiting until a young file has aged.
      EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    }
    EXPECT_FALSE(fs::exists(users / "registry.lock"));
  }
}

TEST_F(Registry, ALockLeftByAKilledHolderIsTakenAtOnce) {
  ASSERT_TRUE(UserRegistry::write(UserRegistry::read().value()).ok());
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // SIGKILL runs no destructors, so the child leaves its lock file behind, while the kernel
  // releases the directory lock when the process ends. The child must never return into gtest,
  // hence _exit; code 3 means that it did not get the lock.
  if (pid == 0) {
    auto lock = UserRegistry::lock();
    if (!lock.ok()) ::_exit(3);
    ::kill(::getpid(), SIGKILL);
    ::_exit(4);
  }
  int status = 0;
  // The child must be dead before the parent tries the lock, or the parent could meet a live
  // holder.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the holder exited with " << WEXITSTATUS(status);
  // Makes sure that there is a leftover file to take over; without it the rest would only test an
  // ordinary lock.
  ASSERT_TRUE(fs::exists(users / "registry.lock"));
  const auto start = std::chrono::steady_clock::now();
  auto lock = UserRegistry::lock();
  ASSERT_TRUE(lock.ok()) << error_text(lock.error());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// The fixed temporary name of older releases and any planted temporary name:
// a link there is never written through, and the registry stays a regular
// file.
TEST_F(Registry, PlantedLinksAtTemporaryNamesAreNeverFollowed) {
  const fs::path victim = home.path() / "victim";
  write_text(victim, "precious");
  fs::create_directories(users);
  // Both names link to the same victim, so a write through either of them would change its text.
  for (const char* name : {"registry.toml.tmp", ".registry.toml.planted.tmp"}) fs::create_symlink(victim, users / name);
  UserRegistryFile reg = UserRegistry::read().value();
  reg.users.push_back(user("u_1", "One"));
  {
    auto lock = UserRegistry::lock();
    ASSERT_TRUE(lock.ok());
    ASSERT_TRUE(UserRegistry::write(reg).ok());
  }
  EXPECT_EQ(read_text(victim), "precious");
  // is_regular_file follows links and would accept a link to a regular file, so the link check is
  // needed beside it.
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_TRUE(fs::is_regular_file(file));
  // The default user and u_1.
  EXPECT_EQ(UserRegistry::read().value().users.size(), 2u);
  // The planted names are gone (the links, not their target).
  EXPECT_EQ(temp_files_in(users), std::vector<std::string>{});
  // Each temporary name is new.
  EXPECT_NE(UserRegistry::temp_path(), UserRegistry::temp_path());
  EXPECT_EQ(UserRegistry::temp_path().parent_path(), users);
}

// Any failure to create the lock file but "already exists" ends the wait at
// once (a users directory that is not writable, for one).
TEST_F(Registry, LockFileCreationFailureIsReportedAtOnce) {
  // Just one open fails, with a permission error. The last lock in this test succeeds while the
  // faulty operations are still in place.
  FaultyFileOps faulty(FileCall::Open, 1, EACCES);
  ScopedFileOps scope(faulty);
  const auto start = std::chrono::steady_clock::now();
  auto lock = UserRegistry::lock();
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error(), SdkError(SdkError::Internal{"failed to acquire SDK user registry lock " +
                                                      (users / "registry.lock").string() + ": " +
                                                      std::error_code(EACCES, std::generic_category()).message()}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_FALSE(fs::exists(users / "registry.lock"));
  // Succeeds only if the failed attempt gave up the directory lock on its way out; otherwise this
  // call would find it held.
  auto again = UserRegistry::lock();  // the directory lock was let go
  EXPECT_TRUE(again.ok());
}

// Where age decides, a lock file is stale when it is more than 30 s old by
// its real age, or dated in the future.
TEST(RegistryLockAge, StaleOnlyWhenOlderThanThirtySeconds) {
  using std::chrono::nanoseconds;
  struct Case {
    nanoseconds age;
    bool stale;
  };
  // The limit is exclusive and compared at full precision: exactly 30 s is not stale, one
  // nanosecond more is. The values between 30 s and 31 s would come out wrong if the age were
  // first cut to whole seconds. Any negative age, even -1 ns, means a date in the future and
  // counts as stale.
  const Case cases[] = {{0ns, false},     {29'999'999'999ns, false}, {30s, false}, {30'000'000'001ns, true},
                        {30'500ms, true}, {30'999'999'999ns, true},  {31s, true},  {-1ns, true}};
  for (const Case& c : cases) EXPECT_EQ(UserRegistry::is_stale_lock_age(c.age), c.stale) << c.age.count() << " ns";
}

// A live holder keeps the lock even when its lock file looks stale: the
// directory lock tells the others that it is alive.
TEST_F(Registry, LiveHolderIsNotBrokenByAge) {
  auto held = UserRegistry::lock();
  ASSERT_TRUE(held.ok());
  // Twice the age limit, so a locker that judged by age alone would break in here.
  set_mtime(users / "registry.lock", -60s);
  // The second locker is in the same process, so the lock has to exclude threads as well as
  // processes. `held` stays alive until after the join, so the attempt meets a live holder
  // throughout.
  std::thread other([] {
    auto second = UserRegistry::lock();
    EXPECT_FALSE(second.ok());
  });
  other.join();
  // The locker that gave up must not remove the file, which still belongs to `held`.
  EXPECT_TRUE(fs::exists(users / "registry.lock"));
}

// Appends one user under the lock; the lock's time-out under heavy load is
// retried.
bool add_user_locked(const std::string& id) {
  // Only a failed lock is tried again, up to 50 times; a failed read or write ends the attempt
  // with false.
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto lock = UserRegistry::lock();
    if (!lock.ok()) continue;
    // The read has to come after the lock is taken, and the lock lasts until the write has
    // returned. Otherwise two writers could start from the same list, and the later one would drop
    // the other's user.
    auto reg = UserRegistry::read();
    if (!reg.ok()) return false;
    reg->users.push_back(user(id, id));
    return UserRegistry::write(*reg).ok();
  }
  return false;
}

// Four threads add ten users each under distinct ids, t0_0 to t3_9. A change lost between a read
// and a write would lower the final count.
TEST_F(Registry, ThreadsSerialiseTheirChanges) {
  constexpr int kThreads = 4, kEach = 10;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        if (!add_user_locked("t" + std::to_string(t) + "_" + std::to_string(i))) ++failures;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // 40 added users and the default one, 41 in all.
  EXPECT_EQ(UserRegistry::read().value().users.size(), 1u + kThreads * kEach);
  EXPECT_FALSE(fs::exists(users / "registry.lock"));
}

// The same check across processes, where no in-process mutex could help and only the lock on disk
// keeps the changes apart.
TEST_F(Registry, ProcessesSerialiseTheirChanges) {
  constexpr int kProcesses = 8, kEach = 25;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child counts its failures and reports through the exit code, because gtest results
      // recorded in a forked process do not reach the parent.
      int failed = 0;
      for (int i = 0; i < kEach; ++i)
        if (!add_user_locked("p" + std::to_string(p) + "_" + std::to_string(i))) ++failed;
      ::_exit(failed == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  // One deadline for all the children together, so a child that hangs cannot stretch the test by
  // another two minutes for each process.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  for (pid_t pid : children) {
    int status = 0;
    pid_t done = 0;
    // With WNOHANG, waitpid returns 0 while the child is still running, so the loop polls every 10
    // ms and can stop at the deadline.
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    // Still 0 only when the time ran out. The child is then killed and reaped, so it cannot go on
    // changing the directory during the checks or stay behind as a zombie.
    if (done == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "child " << pid << " did not finish";
      continue;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto reg = UserRegistry::read();
  ASSERT_TRUE(reg.ok());
  // 8 × 25 = 200 added users and the default one, 201 in all.
  EXPECT_EQ(reg->users.size(), 1u + kProcesses * kEach);
  // The count alone would not notice one user lost and another written twice; comparing the number
  // of distinct ids does.
  std::set<std::string> ids;
  for (const auto& u : reg->users) ids.insert(u.user_id);
  EXPECT_EQ(ids.size(), reg->users.size());
  EXPECT_FALSE(fs::exists(users / "registry.lock"));
}

}  // namespace
}  // namespace kivo_sdk::users
