// The export's files and its device-independent failures, against a scripted
// device.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kivo_core/codec/postcard.hpp"
#include "kivo_sdk/flashlog/export.hpp"
#include "kivo_sdk/flashlog/wire.hpp"
#include "kivo_sdk/home/home_env.hpp"
#include "kivo_sdk/log/log_paths.hpp"
#include "support/temp_dir.hpp"

namespace kivo_sdk::flashlog {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using kivo_sdk::testing::read_file;
using kivo_sdk::testing::TempDir;
using kivo_sdk::testing::write_file;

// Answers the head with `head` (as a byte list) and every chunk read with one
// full OK reply of the requested part of `stream`.
class ScriptedDevice : public DeviceAccess {
 public:
  // Holds a space and a slash on purpose: the expected names below contain SN_1_x.
  std::string serial = "SN 1/x";
  // Sent as it is, without a check of its length, so that heads of the wrong size can be tried.
  Bytes head;
  Bytes stream;
  std::optional<SdkError> head_error;
  // Counts reads and writes alike; zero therefore proves that an export failed before it touched
  // the device.
  int requests = 0;
  // The request most recently written by set_raw. A chunk read dereferences it, so a write must
  // come first.
  std::optional<FlashLogChunkRequest> last;

  std::string serial_number() const override { return serial; }
  kivo::Result<Bytes, SdkError> get_raw(std::string_view path) override {
    ++requests;
    if (path == kHeadParam) {
      if (head_error) return kivo::err(*head_error);
      return kivo_core::codec::encode_postcard(head);
    }
    // subspan does not check its bounds. The byte count in the head must therefore match the size
    // of stream, or a read could run past the end.
    const auto part = std::span<const std::uint8_t>(stream).subspan(last->offset, last->length);
    return kivo_core::codec::encode_postcard(encode_full_reply(kStatusOk, *last, part));
  }
  kivo::Result<kivo::Unit, SdkError> set_raw(std::string_view, std::span<const std::uint8_t> bytes) override {
    ++requests;
    // A chunk is asked for in two steps: this write stores the request, and the following get_raw
    // answers it with the request echoed.
    last = FlashLogChunkRequest::from_le_bytes(bytes);
    return kivo::Unit{};
  }
};

// Builds a well-formed head in which only the byte count varies. Zero gives an export with no
// entries and no chunk reads.
Bytes head_bytes(std::uint32_t byte_count) {
  const auto a = FlashLogHead{3, byte_count, 0, 0}.to_le_bytes();
  return Bytes(a.begin(), a.end());
}

TEST(FlashExportFiles, SerialNumbersAreMadeSafeForFileNames) {
  struct Case {
    const char* serial;
    const char* file;
  };
  // A non-ASCII character becomes one '_', whatever its length in bytes.
  const Case cases[] = {{"AB-12.c_d", "flash_AB-12.c_d_T.jsonl"},
                        {"\xC3\xA9t\xE2\x82\xAC", "flash__t__T.jsonl"},
                        {"a/b c", "flash_a_b_c_T.jsonl"},
                        {"", "flash_unknown_T.jsonl"}};
  // An empty log is enough here, since only the name matters. In the second case a two-byte
  // character, "t" and a three-byte character become "_t_", which together with the separators
  // gives "flash__t__T.jsonl".
  for (const Case& c : cases) {
    TempDir dir;
    ScriptedDevice dev;
    dev.serial = c.serial;
    dev.head = head_bytes(0);
    auto r = export_flash_logs(dev, dir.path(), "T");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->path.filename(), c.file) << c.serial;
  }
  // The temporary file sits in the directory of the final one, so a rename never crosses file
  // systems. A second call for the same output gives another name, so two exports do not share a
  // temporary file.
  const fs::path t = temporary_path("/d/flash_A_B.jsonl");
  EXPECT_EQ(t.parent_path(), fs::path("/d"));
  EXPECT_TRUE(std::regex_match(t.filename().string(), std::regex(R"(\.flash_A_B\.jsonl\.[0-9a-f-]{36}\.tmp)"))) << t;
  EXPECT_NE(temporary_path("/d/flash_A_B.jsonl"), t);
}

TEST(FlashExportFiles, WritesUnderTheSafeSerialAndCreatesTheDirectory) {
  TempDir dir;
  ScriptedDevice dev;
  // The quotes and the line break must come out escaped, or one entry would no longer be one line
  // of valid JSON.
  const LogEntry e{LogLevel::Error, "t", "say \"hi\"\nbye"};
  dev.stream = encode_frame(5, e.encode());
  dev.head = head_bytes(static_cast<std::uint32_t>(dev.stream.size()));
  // Neither "a" nor "a/b" exists yet; the export creates both.
  auto r = export_flash_logs(dev, dir / "a/b", "2026-01-02_030405");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->path, dir / "a/b/flash_SN_1_x_2026-01-02_030405.jsonl");
  EXPECT_EQ(read_file(r->path),
            "{\"timestamp_ms\":5,\"level\":\"Error\",\"target\":\"t\",\"message\":\"say \\\"hi\\\"\\nbye\"}\n");
  // A second export in the same second takes the next name.
  auto again = export_flash_logs(dev, dir / "a/b", "2026-01-02_030405");
  ASSERT_TRUE(again);
  // Numbering starts at -2, and the first export keeps its name and content.
  EXPECT_EQ(again->path, dir / "a/b/flash_SN_1_x_2026-01-02_030405-2.jsonl");
}

TEST(FlashExportFiles, AllNamesTakenFailsBeforeAnyDeviceTraffic) {
  TempDir dir;
  write_file(dir / "flash_SN_1_x_T.jsonl", "old");
  // The plain name and the suffixes -2 to -1000 make up the 1000 candidates.
  for (int k = 2; k <= 1000; ++k) write_file(dir / fmt::format("flash_SN_1_x_T-{}.jsonl", k), "old");
  ScriptedDevice dev;
  dev.head = head_bytes(0);
  auto r = export_flash_logs(dev, dir.path(), "T");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "io: flash_SN_1_x_T: all 1000 candidate file names are taken");
  // An output name is looked for before the head is read, so a full directory costs no device
  // request.
  EXPECT_EQ(dev.requests, 0);
  EXPECT_EQ(read_file(dir / "flash_SN_1_x_T.jsonl"), "old");  // nothing removed that was not ours
}

// Links planted at temporary names (the fixed one of older releases, one of
// the present form) and at the first output name: none is written through.
TEST(FlashExportFiles, PlantedLinksAreNeverFollowed) {
  TempDir dir;
  TempDir elsewhere;
  write_file(elsewhere / "victim", "precious");
  for (const char* name : {"flash_SN_1_x_T.jsonl.tmp", ".flash_SN_1_x_T.jsonl.planted.tmp", "flash_SN_1_x_T.jsonl"})
    ASSERT_EQ(::symlink((elsewhere / "victim").c_str(), (dir / name).c_str()), 0);
  ScriptedDevice dev;
  dev.stream = encode_frame(5, LogEntry{LogLevel::Info, "t", "m"}.encode());
  dev.head = head_bytes(static_cast<std::uint32_t>(dev.stream.size()));
  auto r = export_flash_logs(dev, dir.path(), "T");
  ASSERT_TRUE(r) << r.error().to_string();
  // A link counts as a taken name, so the export moves on to the next candidate.
  EXPECT_EQ(r->path, dir / "flash_SN_1_x_T-2.jsonl");
  EXPECT_EQ(read_file(elsewhere / "victim"), "precious");
  EXPECT_TRUE(fs::is_symlink(dir / "flash_SN_1_x_T.jsonl"));  // not ours
  EXPECT_TRUE(fs::is_symlink(dir / "flash_SN_1_x_T.jsonl.tmp"));
  // A name of the present temporary form is treated as the leftover of an earlier export and
  // removed. The link itself goes, not the file it points to.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / ".flash_SN_1_x_T.jsonl.planted.tmp")));
}

// Exports killed on the way: no name of an export appears before the export
// is complete, and the next export removes what the killed ones left.
TEST(FlashExportFiles, KilledExportsLeaveNoExportAndTheNextOneCleansUp) {
  TempDir dir;
  constexpr int kKills = 5;
  for (int kill_no = 0; kill_no < kKills; ++kill_no) {
    // Each export runs in a child process, because SIGKILL cannot be caught: no destructor or
    // cleanup code gets a chance to remove the temporary file.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Dies at the second chunk, with the first one written.
      struct Dying final : ScriptedDevice {
        kivo::Result<kivo::Unit, SdkError> set_raw(std::string_view p, std::span<const std::uint8_t> b) override {
          auto r = ScriptedDevice::set_raw(p, b);
          // Only the first chunk has offset 0, so the kill comes with the second request, after
          // the base class has recorded it.
          if (last->offset > 0) ::kill(::getpid(), SIGKILL);
          return r;
        }
      } dev;
      // The stream must be longer than one chunk. Otherwise the export would finish, the child
      // would exit with 3 and the WIFSIGNALED check below would fail.
      for (int i = 0; i < 200; ++i) {
        const auto f = encode_frame(static_cast<std::uint64_t>(i), LogEntry{LogLevel::Info, "t", "m"}.encode());
        dev.stream.insert(dev.stream.end(), f.begin(), f.end());
      }
      dev.head = head_bytes(static_cast<std::uint32_t>(dev.stream.size()));
      (void)export_flash_logs(dev, dir.path(), "T");
      ::_exit(3);
    }
    int status = 0;
    // Waits for the child to end before the next one starts, so the exports never overlap.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the export exited with " << WEXITSTATUS(status);
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  // Each export removed the one killed before it: the last one's is left.
  EXPECT_EQ(left.size(), 1u);
  // The leftover still has its temporary name, so a reader looking for .jsonl files would not take
  // it for an export.
  for (const auto& name : left) EXPECT_TRUE(name.starts_with(".flash_") && name.ends_with(".tmp")) << name;

  ScriptedDevice dev;
  dev.stream = encode_frame(5, LogEntry{LogLevel::Info, "t", "m"}.encode());
  dev.head = head_bytes(static_cast<std::uint32_t>(dev.stream.size()));
  auto r = export_flash_logs(dev, dir.path(), "T");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->path, dir / "flash_SN_1_x_T.jsonl");
  left.clear();
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  // Neither the leftover nor a temporary file of this export remains, and the first candidate name
  // was still free.
  EXPECT_EQ(left, std::vector<std::string>{"flash_SN_1_x_T.jsonl"});
}

TEST(FlashExportFiles, HeadFailures) {
  struct Case {
    const char* name;
    Bytes head;
    std::optional<SdkError> error;
    std::string text;
  };
  // One byte too few and one too many are both refused, so a head must have exactly 20 bytes. A
  // missing path is translated to "not supported", while another SDK error keeps its own text
  // behind "sdk: ".
  const Case cases[] = {
      {"19 bytes", Bytes(19, 0), std::nullopt, "malformed head/chunk payload"},
      {"21 bytes", Bytes(21, 0), std::nullopt, "malformed head/chunk payload"},
      {"path not found",
       {},
       SdkError{SdkError::PathNotFound{"flash_log.head"}},
       "device does not support flash log export"},
      {"timeout",
       {},
       SdkError{SdkError::OperationTimeout{}},
       "sdk: " + SdkError{SdkError::OperationTimeout{}}.to_string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScriptedDevice dev;
    dev.head = c.head;
    dev.head_error = c.error;
    auto r = export_flash_logs(dev, dir.path(), "T");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.text);
    // A failure at the head must leave neither an output nor a temporary file.
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}

TEST(FlashExportFiles, WithoutAHomeDirectoryTheDefaultDirectoryIsAnError) {
  kivo_sdk::home::ScopedHomeEnv home(std::nullopt);
  // Clearing the environment variable is not enough where the password database also names a home
  // directory; the error cannot be provoked there.
  if (kivo_sdk::log::default_log_dir()) GTEST_SKIP() << "the password database names a home directory";
  ScriptedDevice dev;
  auto r = export_flash_logs(dev, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "io: cannot resolve home directory for the default export dir");
  // The directory is resolved before the device is asked for its head.
  EXPECT_EQ(dev.requests, 0);
}

TEST(FlashExportFiles, TheDefaultDirectoryIsTheSdkLogDirectory) {
  TempDir home;
  kivo_sdk::home::ScopedHomeEnv env(home.path().string());
  ScriptedDevice dev;
  dev.head = head_bytes(0);
  auto r = export_flash_logs(dev, std::nullopt);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->path.parent_path(), home / ".kivo/logs");
  // No stamp is passed here, so only the start of the name is known. rfind with position 0 tests
  // for a prefix.
  EXPECT_EQ(r->path.filename().string().rfind("flash_SN_1_x_", 0), 0u);
}

}  // namespace
}  // namespace kivo_sdk::flashlog
