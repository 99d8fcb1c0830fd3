// The device-log loader: frame parsing, the product code, the drop warnings,
// the replay list, and whole runs against the device emulator's "log" stream
// with a firmware ELF file made by binutils.
#include "kivo_sdk/device/log_loader.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "kivo_devsim/profile.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/device/kivo_device.hpp"
#include "kivo_testing/rerun.hpp"
#include "kivo_testing/sdk/emulated_device.hpp"
#include "kivo_testing/sdk/storage_test_util.hpp"
#include "kivo_testing/wait.hpp"
#include "log_decoder/elf_fixture.hpp"
#include "support/memory_hub.hpp"

namespace kivo_sdk::device {
namespace {

using kivo::log::Level;
using kivo::log::ScopedCapture;
using Bytes = std::vector<std::uint8_t>;

// Builds a frame as the device sends it: eight timestamp bytes, two length bytes, both low byte
// first, then the record. `n` is written as given and not taken from `record`, so a case can
// announce more or fewer bytes than follow. For example, frame_bytes(7, 1, {}) gives 7, seven
// zeros, 1, 0.
Bytes frame_bytes(std::uint64_t ts, std::uint16_t n, Bytes record) {
  Bytes out;
  // Byte i holds bits 8*i to 8*i+7, so a timestamp of 5 becomes 5 followed by seven zeros.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(ts >> (8 * i)));
  out.push_back(static_cast<std::uint8_t>(n & 0xFF));
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.insert(out.end(), record.begin(), record.end());
  return out;
}

TEST(DeviceLogFrame, ParsesOrRejects) {
  struct Case {
    Bytes payload;
    bool ok;
    Bytes record;
  };
  // The header takes 10 bytes, so 9 can never parse. After that the announced length decides: too
  // few record bytes reject the frame, surplus ones are dropped, and an announced length of 0
  // gives an empty record.
  const Case cases[] = {
      {Bytes(9, 0), false, {}},
      {frame_bytes(5, 1, {}), false, {}},               // 10 bytes, one record byte announced
      {frame_bytes(5, 1, {0xAB, 0xCD}), true, {0xAB}},  // 12 bytes: the last one is ignored
      {frame_bytes(5, 0, {}), true, {}},
  };
  for (const auto& c : cases) {
    const auto f = parse_device_log_frame(c.payload);
    ASSERT_EQ(f.has_value(), c.ok) << c.payload.size();
    // Rejected payloads end here, since there is no frame whose fields could be read.
    if (!f) continue;
    EXPECT_EQ(f->timestamp_ms, 5u);
    EXPECT_EQ(Bytes(f->record.begin(), f->record.end()), c.record);
  }
}

// The code is the first four bytes, provided they exist and the cut does not split a UTF-8
// character; otherwise it is "UNKN". In the last case the two-byte character fills bytes three and
// four, so the cut falls behind it and the code is kept, although it has only three characters.
TEST(DeviceLogFrame, ProductCodeOfSerialNumber) {
  const std::pair<std::string, std::string> cases[] = {
      {"GLV1000001", "GLV1"},          {"ABCD", "ABCD"}, {"ABC", "UNKN"}, {"", "UNKN"},
      {"ABC\xC3\xA9xyz", "UNKN"},  // the fourth byte starts a two-byte character
      {"AB\xC3\xA9xyz", "AB\xC3\xA9"},
  };
  for (const auto& [sn, code] : cases) EXPECT_EQ(product_code_of(sn), code) << sn;
}

TEST(DeviceLogFrame, DropsWarnAtPowersOfTwo) {
  DropCounter drops;
  std::vector<std::uint64_t> warned;
  // Twenty drops pass 16 but not 32, so five warnings are due. The count is read right after the
  // drop that caused the warning, which is why it is the power of two itself.
  for (int i = 0; i < 20; ++i) {
    if (drops.record_drop()) warned.push_back(drops.count());
  }
  EXPECT_EQ(warned, (std::vector<std::uint64_t>{1, 2, 4, 8, 16}));
}

// Entries go two ways: into a bounded replay list for late listeners and to the receivers that are
// listening now. publish_entry returns how many receivers it reached.
TEST(DeviceLogState, ReplayKeepsTheLatest128AndBroadcasts) {
  DeviceLogState state;
  EXPECT_EQ(state.publish_entry({"Info", "first", 0}), 0u);  // nobody listens yet
  // The listener gets the entries so far together with a receiver for the later ones. `rx` has to
  // stay alive through the loop below, or the returned count would not be 1.
  auto [replayed, rx] = state.listen();
  EXPECT_EQ(replayed.size(), 1u);
  // With "first" this makes 129 entries for a list that holds 128, so exactly one has to go.
  for (std::uint64_t i = 1; i <= 128; ++i) EXPECT_EQ(state.publish_entry({"Info", "entry", i}), 1u);
  const auto replay = state.replay();
  ASSERT_EQ(replay.size(), kLogReplayCapacity);
  EXPECT_EQ(replay.front().timestamp_ms, 1u);  // the 129th pushed the first out
  EXPECT_EQ(replay.back().timestamp_ms, 128u);
  // The receiver starts at timestamp 1: "first" was handed over in `replayed` and is not delivered
  // a second time. Nothing was read during the loop, so 128 waiting messages do not push out the
  // oldest.
  auto got = rx.try_recv();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value().timestamp_ms, 1u);
  state.reset();
  EXPECT_TRUE(state.replay().empty());
}

// ---- against the emulator -----------------------------------------------------------------

// The glove profile under another serial number (the log state is per serial
// number for the whole process).
kivo_devsim::Profile glove_profile(std::string sn) {
  auto profile = kivo_devsim::load_profile(testing::devsim_profile("glove.json"));
  EXPECT_TRUE(profile.ok());
  auto p = std::move(profile).value();
  // The serial number decides which log state the loader uses and, by its first four bytes, the
  // product code under which the ELF file is looked up.
  p.serial_number = std::move(sn);
  return p;
}

// A serial number of its own for every run (repeated runs share the process).
std::string fresh_serial(const char* product) {
  // The number is padded to 12 digits behind the four-letter product, as in "LGDA000000000000", so
  // product_code_of still gives "LGDA". The counter is shared by all tests of the process, which
  // keeps one test from finding the log state of another.
  static std::atomic<unsigned> next{0};
  return fmt::format("{}{:012d}", product, next++);
}

class LogLoaderTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so the loaders end while the temporary home, the log
  // capture and the hub still exist. A serial number that a test has already stopped is stopped
  // again here.
  void TearDown() override {
    for (const auto& sn : serials_) stop_device_background_tasks(sn);
  }

  testing::EmulatedDevice connect(const std::string& sn) {
    // Noted before connecting, so TearDown also covers a connection that fails halfway.
    serials_.push_back(sn);
    return testing::connect_emulated(glove_profile(sn), sn);
  }

  // Caches the firmware's ELF file where the loader looks for it.
  std::filesystem::path cache_elf(const std::string& product, const std::string& version) {
    // The directory is named by product and the file by product and version. Both must agree with
    // what the loader derives from the device, or it would not find the file.
    const auto dir = home_.path() / ".kivo" / "elf" / product;
    std::filesystem::create_directories(dir);
    // The firmware has one log statement, "tick {=u32}", so a decoded record reads "tick 0", "tick
    // 1" and so on.
    auto elf = testing::build_elf(dir, "src", testing::firmware_source({{"defmt_info", "tick {=u32}"}}), true);
    EXPECT_TRUE(elf.has_value());
    const auto cached = dir / ("gboard-" + product + "-v" + version + ".elf");
    // Source and target lie in the same directory, so the rename stays within one file system.
    std::filesystem::rename(*elf, cached);
    return cached;
  }

  // Tells whether the loader's subscription has reached the emulator. The tests wait for this
  // before they send, because a frame needs an open stream to travel on.
  static bool log_stream_open(const testing::EmulatedDevice& emu) {
    for (const auto& s : emu.sim->streams()) {
      if (s.path == "log") return true;
    }
    return false;
  }

  std::size_t count(Level level, std::string_view target, std::string_view part) const {
    return capture_->count_containing(level, target, part);
  }

  // Declared first and therefore destroyed last, after the capture, the hub and the list of serial
  // numbers.
  testing::TempHome home_;
  // Starts at Debug because several tests follow the loader's progress by its Debug lines.
  ScopedCapture capture_{Level::Debug};
  std::shared_ptr<testing::MemoryHub> hub_ = std::make_shared<testing::MemoryHub>();
  std::vector<std::string> serials_;
};

// One serial number goes through a first start, a second handle, a reconnection and a removal. The
// capture spans all of them, so the counts below are totals for the whole test and not per step.
TEST_F(LogLoaderTest, DecodesPublishesAndReusesTheTableAfterReconnect) {
  const std::string sn = fresh_serial("LGDA");
  auto emu = connect(sn);
  ASSERT_TRUE(emu);
  const std::string version = emu.device->device_info()->firmware_version;
  // The file has to be in place before the handle is created, because creating the handle starts
  // the loader. The version comes from the connected device so that the file name matches.
  const auto cached = cache_elf("LGDA", version);

  auto dev = KivoDevice::create(emu.device, hub_);
  // Checked without waiting: the line is written before create returns.
  EXPECT_TRUE(capture_->contains(Level::Info, kLogTarget, "[" + sn + "] Loading device log"));
  ASSERT_TRUE(kivo_testing::wait_until([&] { return log_stream_open(emu); }));
  EXPECT_TRUE(kivo_testing::wait_until([&] {
    return capture_->contains(Level::Info, kLogTarget,
                              "[" + sn + "] Device log load started (type=LGDA, version=" + version + ")");
  }));
  ASSERT_TRUE(emu.sim->burst("log", 3).ok());
  // Decoding runs in the background, so the replay list is polled until all three records have
  // arrived.
  ASSERT_TRUE(kivo_testing::wait_until([&] { return dev->log_state()->replay().size() == 3; }));
  EXPECT_TRUE(capture_->contains(Level::Info, kDeviceLogTarget, "[" + sn + "] [Info] tick 0"));
  EXPECT_TRUE(capture_->contains(Level::Info, kDeviceLogTarget, "[" + sn + "] [Info] tick 2"));
  EXPECT_EQ(dev->log_state()->replay()[1].message, "tick 1");
  EXPECT_EQ(count(Level::Info, kLogTarget, "ELF loaded, device log decoding enabled"), 1u);
  // The raw records reach the day's file.
  EXPECT_TRUE(kivo_testing::wait_until([&] {
    // On an error file_size returns the largest value of its type, which is greater than 0 as
    // well. Without the check of `ec` a missing file would pass.
    std::error_code ec;
    return std::filesystem::file_size(log::device_log_path(home_.path() / ".kivo" / "logs"), ec) > 0 && !ec;
  }));

  // A second handle of the same connection keeps the running loader.
  auto again = KivoDevice::create(emu.device, hub_);
  // The loader found running is left as it is, and this Debug line is the sign that no second one
  // was started.
  EXPECT_EQ(count(Level::Debug, kLogTarget, "Log subscription task is still running, not restarting it"), 1u);

  // Reconnection: the table loaded before decodes at once; nothing is fetched.
  std::filesystem::remove(cached);
  // A new emulator under the same serial number stands for the reconnection. With the cached file
  // removed, decoding can only work from the table kept in the log state. The serial number is
  // already in `serials_`, so connect() is not used.
  auto emu2 = testing::connect_emulated(glove_profile(sn), sn);
  ASSERT_TRUE(emu2);
  auto dev2 = KivoDevice::create(emu2.device, hub_);
  // No wait here either: the old loader has ended by the time create returns, so two loaders never
  // serve this serial number at once.
  EXPECT_TRUE(capture_->contains(Level::Debug, tasks::kBackgroundTaskTarget, "[" + sn + "] background task exited"));
  EXPECT_TRUE(dev2->log_state()->replay().empty());  // every start empties it
  ASSERT_TRUE(kivo_testing::wait_until([&] { return log_stream_open(emu2); }));
  ASSERT_TRUE(emu2.sim->burst("log", 1).ok());
  ASSERT_TRUE(kivo_testing::wait_until([&] { return dev2->log_state()->replay().size() == 1; }));
  // Still the one line from the first start, which shows that the table was reused and not loaded
  // again.
  EXPECT_EQ(count(Level::Info, kLogTarget, "ELF loaded"), 1u);
  EXPECT_EQ(count(Level::Warn, kLogTarget, "Failed to download ELF"), 0u);

  // Removal stops the loader; the state (and its table) stays for the serial number.
  stop_device_background_tasks(sn);
  // One cancellation comes from the reconnection, the other from the removal just above.
  EXPECT_EQ(count(Level::Info, kLogTarget, "Device log subscription cancelled (restart or disconnect)"), 2u);
  // Looking up the serial number gives the same state object the handle holds, so a later
  // connection would find its table.
  EXPECT_EQ(device_log_state_for(sn), dev2->log_state());
  // The slot is read while its lock is held, and the lock stays until the end of the test.
  auto lock = dev2->log_state()->lock_loader_slot();
  EXPECT_FALSE(dev2->log_state()->loader_slot().has_value());
}

// A malformed frame costs a warning and nothing more: the loader goes on and handles the good
// frame sent after the two bad ones.
TEST_F(LogLoaderTest, MalformedFramesAreWarnedAndShortRecordsAccepted) {
  const std::string sn = fresh_serial("LGDB");
  auto emu = connect(sn);
  ASSERT_TRUE(emu);
  auto dev = KivoDevice::create(emu.device, hub_);
  ASSERT_TRUE(kivo_testing::wait_until([&] { return log_stream_open(emu); }));
  // Nine bytes are one short of the header. The next frame has a whole header but lacks the one
  // record byte it announces.
  ASSERT_TRUE(emu.sim->send_message("log", Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}).ok());
  ASSERT_TRUE(emu.sim->send_message("log", frame_bytes(7, 1, {})).ok());
  // One byte is announced and two follow, so the frame counts as good with a data length of 1.
  ASSERT_TRUE(emu.sim->send_message("log", frame_bytes(7, 1, {0x42, 0x43})).ok());
  const std::string warn9 = "[" + sn + "] Failed to parse log frame (9 bytes): [1, 2, 3, 4, 5, 6, 7, 8, 9]";
  const std::string warn10 = "[" + sn + "] Failed to parse log frame (10 bytes): [7, 0, 0, 0, 0, 0, 0, 0, 1, 0]";
  EXPECT_TRUE(kivo_testing::wait_until([&] { return capture_->contains(Level::Warn, kLogTarget, warn9); }));
  EXPECT_TRUE(kivo_testing::wait_until([&] { return capture_->contains(Level::Warn, kLogTarget, warn10); }));
  EXPECT_TRUE(kivo_testing::wait_until([&] {
    return capture_->contains(Level::Debug, kLogTarget, "[" + sn + "] Parsed log frame: timestamp=7, data_len=1");
  }));
  // No ELF anywhere and no firmware service: saved, not decoded, and no download failure.
  EXPECT_TRUE(kivo_testing::wait_until([&] {
    return count(Level::Debug, "kivo_sdk::log::elf_manager", "No firmware service configured: ELF for LGDB") == 1;
  }));
  // The wait above has seen the ELF step finish. Asked any earlier, a count of 0 would prove
  // nothing.
  EXPECT_EQ(count(Level::Warn, kLogTarget, "Failed to download ELF"), 0u);
  EXPECT_TRUE(dev->log_state()->replay().empty());
}

TEST_F(LogLoaderTest, WithoutAFirmwareServiceTheLogSaysSoOnce) {
  // The notice is given once per process, so an earlier test could already have used it up. The
  // body therefore runs in a child process, and the parent returns here.
  if (!kivo_testing::in_child_with_env({})) return;
  // Both handles and both emulators stay in these lists until the counts are taken, so the first
  // loader is not stopped while the second starts.
  std::vector<KivoDevice::Ptr> devices;
  std::vector<testing::EmulatedDevice> emus;
  // Two products need two different ELF files, so the step is taken twice and the single notice
  // cannot be explained by a shared result.
  for (const char* product : {"LGDD", "LGDE"}) {
    const std::string sn = fresh_serial(product);
    emus.push_back(connect(sn));
    ASSERT_TRUE(emus.back());
    devices.push_back(KivoDevice::create(emus.back().device, hub_));
    ASSERT_TRUE(kivo_testing::wait_until([&] { return log_stream_open(emus.back()); }));
    ASSERT_TRUE(emus.back().sim->send_message("log", frame_bytes(7, 1, {0x42})).ok());
    // The ELF step of this start is over.
    ASSERT_TRUE(kivo_testing::wait_until([&] {
      return count(Level::Debug, "kivo_sdk::log::elf_manager",
                   std::string("No firmware service configured: ELF for ") + product) == 1;
    }));
  }
  // Two loaders ran without a service, yet the Info line appears once. The Debug line awaited
  // above is written once for each product.
  EXPECT_EQ(count(Level::Info, kLogTarget, "No firmware service configured: device logs are saved but not decoded"),
            1u);
  EXPECT_EQ(count(Level::Warn, kLogTarget, "network error"), 0u);
  EXPECT_EQ(count(Level::Warn, kLogTarget, "Failed to download ELF"), 0u);
}

// Starts the loader task by hand instead of through a device handle, because only then can the
// writer be left out, which makes every frame a drop.
TEST_F(LogLoaderTest, DroppedFramesWarnAtPowersOfTwo) {
  const std::string sn = fresh_serial("LGDC");
  auto emu = connect(sn);
  ASSERT_TRUE(emu);
  auto state = device_log_state_for(sn);
  LogLoaderArgs args;
  args.device = emu.device;
  args.raw_log_dir = home_.path() / "logs";
  args.label = sn;
  args.decoder = state->decoder();
  args.state = state;
  args.product_code = "LGDC";
  args.firmware_version = "1.0.0";
  args.writer = std::nullopt;  // as when the writer thread could not start
  auto runtime = kivo::rt::Runtime::multi_thread({.thread_name = "loader-test", .worker_threads = 1}).value();
  // This copy has to be taken before `args` is moved into the task. It shares the cancellation
  // with the task's own and is the test's means of ending it.
  auto cancel = args.cancel;
  auto task = runtime.spawn(device_log_loader_task(std::move(args)));
  ASSERT_TRUE(kivo_testing::wait_until([&] { return log_stream_open(emu); }));
  ASSERT_TRUE(emu.sim->burst("log", 9).ok());
  // Frames are handled in order, so once frame 9 is logged, all warnings up to the eighth drop
  // have been written.
  ASSERT_TRUE(kivo_testing::wait_until([&] { return count(Level::Debug, kLogTarget, "(frame #9)") == 1; }));
  std::vector<std::string> warned;
  for (const auto& line : capture_->lines()) {
    if (line.level == Level::Warn && line.message.find("Device log file writer busy") != std::string::npos) {
      warned.push_back(line.message);
    }
  }
  const std::string prefix = "[" + sn + "] Device log file writer busy: ";
  // Nine drops warn at 1, 2, 4 and 8; the ninth is silent, since the next warning would be due at
  // 16.
  EXPECT_EQ(warned,
            (std::vector<std::string>{prefix + "1 frame(s) dropped so far", prefix + "2 frame(s) dropped so far",
                                      prefix + "4 frame(s) dropped so far", prefix + "8 frame(s) dropped so far"}));
  cancel.cancel();
  // Waiting for the end also makes sure that the task's last lines are captured before they are
  // checked.
  EXPECT_TRUE(kivo_testing::wait_until([&] { return task.is_finished(); }));
  EXPECT_TRUE(capture_->contains(Level::Info, kLogTarget,
                                 "[" + sn + "] Device log subscription cancelled (restart or disconnect)"));
  EXPECT_TRUE(capture_->contains(Level::Debug, kLogTarget, "[" + sn + "] Log subscription task ended"));
}

}  // namespace
}  // namespace kivo_sdk::device
