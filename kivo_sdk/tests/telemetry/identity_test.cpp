// The privacy notice and storage.json, the telemetry id file, the hardware
// model name and the private fallback queue directory.
#include "kivo_sdk/telemetry/identity.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <sstream>
#include <thread>

#include "kivo_sdk/telemetry/config.hpp"
#include "kivo_sdk/telemetry/state.hpp"
#include "kivo_testing/sdk/telemetry_test_util.hpp"
#include "support/temp_dir.hpp"

namespace kivo_sdk::telemetry::identity {
namespace {

namespace fs = std::filesystem;
using kivo_sdk::testing::read_file;
using kivo_sdk::testing::TempDir;
using kivo_sdk::testing::write_file;

// Compared byte for byte, including the escape codes for bold and the line breaks. The address
// inside must match kUrl below, which is what the function is given to print.
constexpr const char* kNotice =
    "\n\x1b[1mPrivacy Notice\x1b[0m\n"
    "Kivo SDK collects anonymous usage data to improve the product.\n"
    "No personal or sensitive information is collected.\n"
    "Privacy Policy: https://policy.example.invalid/privacy\n"
    "If your environment has information security requirements, you can disable telemetry (no collection, no local "
    "storage, no upload) for the current process by setting:\n"
    "KIVO_TELEMETRY_DISABLE=1 <your_command>\n";
constexpr std::string_view kUrl = "https://policy.example.invalid/privacy";

// The length check comes first so that the fixed positions exist. Character 14 is the version, 4,
// and character 19 the variant, which is 8, 9, a or b in a version 4 UUID; capital letters are not
// accepted there.
bool is_uuid_v4(const std::string& s) {
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-' || s[14] != '4') return false;
  return std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

// The whole value is compared, ignoring case but not blanks, so " 1" and "true " do not count, nor
// does a longer word such as "truee".
TEST(TelemetrySwitch, OnlyOneOrTrueInAnyCaseCounts) {
  for (const char* v : {"1", "true", "TRUE", "True", "tRuE"}) EXPECT_TRUE(flag_value_set(v)) << v;
  for (const char* v : {"yes", "0", " 1", "1 ", "", "true ", "truee", "on"}) EXPECT_FALSE(flag_value_set(v)) << v;
}

TEST(PrivacyNotice, ShownOnceAndRecordedWithTheOtherMembersKept) {
  TempDir home;
  // The directory has to exist before the test can put its own file there; with no file, the
  // function makes what it needs.
  fs::create_directories(home.path() / ".kivo" / "sdk");
  write_file(storage_file(home.path()), R"({"theme":"dark","n":[1,2]})");
  std::ostringstream first, second;
  EXPECT_TRUE(show_privacy_notice_once(home.path(), first, kUrl));
  EXPECT_EQ(first.str(), kNotice);
  // The file is parsed and written again as compact JSON, so its members come back sorted by key
  // and not in their first order.
  EXPECT_EQ(read_file(storage_file(home.path())), R"({"n":[1,2],"privacy_notice_shown":true,"theme":"dark"})");
  // The flag stored by the first call is what silences the second one; nothing is kept in the
  // stream or passed between the calls.
  EXPECT_FALSE(show_privacy_notice_once(home.path(), second, kUrl));
  EXPECT_EQ(second.str(), "");
}

TEST(PrivacyNotice, StorageFilesOfEveryShape) {
  struct Case {
    const char* what;
    std::optional<std::string> before;
    bool shown;
    std::optional<std::string> after;  // none: as before
  };
  // Content that does not parse, or is null, is replaced by a new object. Just a boolean true
  // counts as shown, so 1 is overwritten. An array has no place for the member, so the notice
  // appears but the file stays as it is.
  const Case cases[] = {
      {"missing", std::nullopt, true, R"({"privacy_notice_shown":true})"},
      {"not JSON", "{oops", true, R"({"privacy_notice_shown":true})"},
      {"null", "null", true, R"({"privacy_notice_shown":true})"},
      {"flag false", R"({"privacy_notice_shown":false})", true, R"({"privacy_notice_shown":true})"},
      {"flag not a boolean", R"({"privacy_notice_shown":1})", true, R"({"privacy_notice_shown":true})"},
      {"an array is left alone", "[1,2]", true, std::nullopt},
      {"already shown", R"({"privacy_notice_shown":true})", false, std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir home;
    const fs::path file = storage_file(home.path());
    if (c.before) {
      fs::create_directories(file.parent_path());
      write_file(file, *c.before);
    }
    std::ostringstream out;
    EXPECT_EQ(show_privacy_notice_once(home.path(), out, kUrl), c.shown) << c.what;
    EXPECT_EQ(out.str(), c.shown ? kNotice : "") << c.what;
    // Without an expected text the file must still hold exactly what was there before.
    EXPECT_EQ(read_file(file), c.after ? *c.after : c.before.value_or("")) << c.what;
  }
}

TEST(TelemetryId, ReadTrimmedOrCreatedOnce) {
  TempDir home;
  // No directory exists yet in this home, so the first call creates it along with the file.
  const std::string made = load_or_create_telemetry_id(home.path());
  EXPECT_TRUE(is_uuid_v4(made)) << made;
  EXPECT_EQ(read_file(telemetry_id_file(home.path())), made) << "no newline after it";
  EXPECT_EQ(load_or_create_telemetry_id(home.path()), made);

  // An id already in the file need not be a UUID: any text is used once the blanks around it are
  // removed.
  write_file(telemetry_id_file(home.path()), "  some-id \n");
  EXPECT_EQ(load_or_create_telemetry_id(home.path()), "some-id");

  // A file with nothing but blanks holds no id, so a new one is made and, unlike in the failure
  // cases, written over it.
  write_file(telemetry_id_file(home.path()), " \n\t ");
  const std::string replaced = load_or_create_telemetry_id(home.path());
  EXPECT_TRUE(is_uuid_v4(replaced));
  EXPECT_EQ(read_file(telemetry_id_file(home.path())), replaced);
}

TEST(TelemetryId, UnstorableOrUnreadableGivesAnIdOfThisProcessAndWritesNothing) {
  TempDir home;
  fs::create_directories(home.path() / ".kivo");
  // A regular file in this place keeps the directory from being created, so the id cannot be
  // stored.
  write_file(home.path() / ".kivo" / "telemetry", "a file where the directory would go");
  const std::string a = load_or_create_telemetry_id(home.path());
  const std::string b = load_or_create_telemetry_id(home.path());
  EXPECT_TRUE(is_uuid_v4(a));
  // With nothing stored, each call makes a new id. A caller that needs one id for the whole
  // process must keep the first result.
  EXPECT_NE(a, b);
  EXPECT_EQ(read_file(home.path() / ".kivo" / "telemetry"), "a file where the directory would go");

  TempDir big;
  fs::create_directories(telemetry_id_file(big.path()).parent_path());
  // Too long to be read as an id. The answer is an id made on the spot, and the content is
  // compared afterwards to show that it was not replaced.
  const std::string huge(5000, 'x');
  write_file(telemetry_id_file(big.path()), huge);
  EXPECT_TRUE(is_uuid_v4(load_or_create_telemetry_id(big.path())));
  EXPECT_EQ(read_file(telemetry_id_file(big.path())), huge) << "a file it could not read is left alone";
}

// The writers of both files killed at random moments: each file is missing,
// or whole.
TEST(TelemetryId, WritersKilledAtRandomMomentsLeaveWholeFiles) {
  TempDir home;
  // The fixed seed repeats the same delays on each run, though the point the child has reached
  // after a delay still depends on the machine.
  std::mt19937 gen(7);
  std::uniform_int_distribution<int> delay_us(0, 20000);
  for (int kill_no = 0; kill_no < 40; ++kill_no) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child never leaves this loop and so never returns into the test framework; the
      // parent's signal is what ends it.
      for (;;) {
        std::error_code ec;
        // Both files are removed in each round so that the next calls have to create them again.
        // The error code version does not throw when a file is missing.
        fs::remove(telemetry_id_file(home.path()), ec);
        fs::remove(storage_file(home.path()), ec);
        (void)load_or_create_telemetry_id(home.path());
        std::ostringstream sink;
        (void)show_privacy_notice_once(home.path(), sink, kUrl);
      }
    }
    // The delay lies between 0 and 20 ms, so some kills may come before the first write and others
    // after several rounds.
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(gen)));  // a random moment to kill at
    ::kill(pid, SIGKILL);
    int status = 0;
    // Waiting for the child to be gone ensures that nothing is still writing when the files are
    // examined.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A missing file is allowed, because the kill may fall between the removal and the next write.
    // A file that exists must be complete: a cut-off id fails the length check.
    if (fs::exists(telemetry_id_file(home.path()))) {
      EXPECT_TRUE(is_uuid_v4(read_file(telemetry_id_file(home.path())))) << "kill " << kill_no;
    }
    if (fs::exists(storage_file(home.path()))) {
      EXPECT_EQ(read_file(storage_file(home.path())), R"({"privacy_notice_shown":true})") << "kill " << kill_no;
    }
  }
}

TEST(HardwareModel, FirstNonBlankNameTrimmed) {
  TempDir dir;
  const fs::path product = dir.path() / "product_name", board = dir.path() / "board_name";
  // A name of blanks counts as no name, so the search moves on to the next file in the list.
  write_file(product, " \n");
  write_file(board, "  Board X\n");
  EXPECT_EQ(hardware_model_from({product, board}), "Board X");
  write_file(product, "Model Y\n");
  EXPECT_EQ(hardware_model_from({product, board}), "Model Y");
  // Unreadable text is passed over like a blank name instead of ending the search.
  write_file(product, "\xff\xfe");
  EXPECT_EQ(hardware_model_from({product, board}), "Board X") << "not UTF-8";
  write_file(board, "");
  // An empty file and a missing one are both skipped, and when no file is left there is no model
  // name.
  EXPECT_EQ(hardware_model_from({product, board, dir.path() / "missing"}), std::nullopt);
}

TEST(FallbackQueueDir, APrivateDirectoryOfThisUserOnly) {
  TempDir tmp;
  // The user id in the name keeps users who share a temporary directory apart.
  const fs::path base = tmp.path() / ("kivo-telemetry-" + std::to_string(::getuid()));
  EXPECT_EQ(fallback_queue_dir(tmp.path(), "sdk"), base / "sdk" / "queue");
  struct stat st {};
  // lstat looks at the entry itself and does not follow a link, so the mode checked is that of the
  // directory just created.
  ASSERT_EQ(::lstat(base.c_str(), &st), 0);
  // The mask leaves the nine permission bits, without the file type: full access for the owner,
  // none for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(fallback_queue_dir(tmp.path(), "cli"), base / "cli" / "queue") << "an existing private one is used";

  // The directory still belongs to this user, but others can now read it. It is refused and not
  // set back to 0700, so the caller gets no path.
  ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
  EXPECT_EQ(fallback_queue_dir(tmp.path(), "sdk"), std::nullopt) << "open to others";

  TempDir other;
  TempDir linked;
  fs::create_directory_symlink(other.path(), linked.path() / ("kivo-telemetry-" + std::to_string(::getuid())));
  // The target gets the mode that would be accepted for a real directory. That leaves the link
  // itself as the reason for the refusal.
  ASSERT_EQ(::chmod(other.path().c_str(), 0700), 0);
  EXPECT_EQ(fallback_queue_dir(linked.path(), "sdk"), std::nullopt) << "a link";
}

}  // namespace
}  // namespace kivo_sdk::telemetry::identity
