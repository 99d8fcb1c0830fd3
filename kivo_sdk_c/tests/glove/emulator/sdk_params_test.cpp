// The glove's SDK parameters through the C interface against the device
// emulator: what a host sets is in the user's parameter file when the call
// returns and is read back after a reconnection, a user switch and in a new
// process; a failed write keeps the old value; the listed SDK rows answer the
// raw GET and SET in the postcard form of their schema.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <toml++/toml.h>

#include "device/emulator.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "kivo_core/file_ops.hpp"
#include "kivo_core/protocol/frame.hpp"
#include "kivo_devsim/device.hpp"
#include "kivo_sdk/home/layout.hpp"
#include "kivo_sdk_c.h"
#include "kivo_testing/child_process.hpp"
#include "kivo_testing/faulty_file_ops.hpp"
#include "kivo_testing/sdk/storage_test_util.hpp"
#include "kivo_testing/temp_dir.hpp"

namespace kivo_sdk_c::testing::saved_params {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kSn = "GLVC000000000108";
// Serves as the row path of the raw GET and SET and also as the dotted path that on_disk looks up
// in the TOML file, so the nesting of the file's tables has to match the row's path.
constexpr const char* kSensitivity = "algorithms.tactile_binary.sensitivity";
constexpr const char* kHandModelPath = "calibration.hand_model_path";
// Set in the child process that reads what its parent saved: the emulator's
// address, the sensitivity and the hand-model path it expects.
constexpr const char* kChildEnv = "KIVO_SAVED_PARAMS_CHILD";

// Uses EXPECT and returns null on failure, since gtest's ASSERT works only in functions returning
// void; SetUp turns the null into a fatal failure. The serial number is replaced so that on_disk,
// which builds the file path from kSn, looks at this glove's file.
std::unique_ptr<kivo_devsim::Device> start_params_glove() {
  auto profile = kivo_devsim::load_profile(devsim_profile("glove.json"));
  EXPECT_TRUE(profile.ok());
  if (!profile.ok()) return nullptr;
  auto p = std::move(profile).value();
  p.serial_number = kSn;
  return start_emulator(std::move(p));
}

// Owns what a C call writes into info and frees it at scope end, also when an ASSERT leaves early.
// Use it in place, because a copy would run the free on the same contents again.
struct UserRecord {
  KivoUserInfo info{};
  ~UserRecord() { kivo_user_info_free(&info); }
};

// Starts from -1, a value no test here expects, so a failed read cannot pass the caller's
// comparison by chance.
double sensitivity_of(KivoDevice* dev) {
  double got = -1;
  EXPECT_EQ(kivo_glove_get_tactile_binary_sensitivity(dev, &got), KIVO_OK) << last_error_text();
  return got;
}

// On failure the error text comes back in angle brackets in place of a path, so the caller's
// comparison fails and prints the reason.
std::string hand_model_path_of(KivoDevice* dev) {
  std::string buf(4096, '\0');
  if (kivo_glove_get_hand_model_path(dev, buf.data(), buf.size(), nullptr) != KIVO_OK)
    return "<" + last_error_text() + ">";
  // Going through c_str() cuts the string at the first NUL; returning buf itself would give 4096
  // characters and never equal a path.
  return buf.c_str();
}

// What the user's parameter file holds for the device.
struct OnDisk {
  // Empty means the file has no such entry, which differs from an entry that holds the default: an
  // unset sensitivity reads as 1.0 through the C interface but is nullopt here.
  std::optional<double> sensitivity;
  std::optional<std::string> hand_model_path;
};

// Parses the file directly instead of asking the SDK, so a value held only in memory is not
// mistaken for a saved one. If the file does not exist, both fields stay empty.
OnDisk on_disk(const std::string& user) {
  const auto path = kivo_sdk::home::user_params_file(user, kSn);
  EXPECT_TRUE(path.ok());
  OnDisk out;
  std::error_code ec;
  if (!path.ok() || !fs::exists(*path, ec)) return out;
  auto table = toml::parse_file(path->string());
  // In toml++ value<double>() also accepts an integer, so an entry written as 2 or as 2.0 gives
  // the same result.
  if (auto v = table.at_path(kSensitivity).value<double>()) out.sensitivity = *v;
  if (auto v = table.at_path(kHandModelPath).value<std::string>()) out.hand_model_path = *v;
  return out;
}

class SdkParamsOnEmulator : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = start_params_glove();
    ASSERT_TRUE(sim_);
    ASSERT_EQ(kivo_create_user("Params User", nullptr, nullptr, &user_.info), KIVO_OK) << last_error_text();
    user_id_ = user_.info.user_id;
    UserRecord current;
    // The new user is made current before connect(), so the glove's first connection already
    // belongs to the user whose file the tests read.
    ASSERT_EQ(kivo_switch_user(user_id_.c_str(), &current.info), KIVO_OK) << last_error_text();
    connect();
    for (const char* name : {"a.urdf", "b.urdf", "c.urdf", "d.urdf"}) {
      std::ofstream(dir_.path() / name) << "<robot name=\"left_hand\"/>";
    }
  }
  // Both steps use EXPECT, so a failed disconnect does not prevent the switch back to the default
  // user. gtest runs this before the members are destroyed, so home_ still exists.
  void TearDown() override {
    disconnect();
    UserRecord current;
    EXPECT_EQ(kivo_switch_to_default_user(&current.info), KIVO_OK) << last_error_text();
  }

  // A fatal failure in here ends only connect(), not its caller, and leaves dev_ null; the saving
  // test therefore checks dev_ again after each case's steps.
  void connect() {
    dev_ = connect_by_address(*sim_, "params108");
    ASSERT_NE(dev_, nullptr);
  }
  // Does nothing when dev_ is null, so TearDown can call it after a case that has already
  // disconnected. The handle is released even if the disconnect fails, and clearing dev_ prevents
  // a second release.
  void disconnect() {
    if (dev_ == nullptr) return;
    EXPECT_EQ(kivo_dev_disconnect(dev_), KIVO_OK) << last_error_text();
    kivo_dev_release(dev_);
    dev_ = nullptr;
  }
  std::string urdf(const char* name) const { return (dir_.path() / name).string(); }

  // Declared first and so destroyed last: the emulator and the user record are gone before the
  // temporary home is.
  kivo_sdk::testing::TempHome home_;
  kivo_testing::TempDir dir_;
  std::unique_ptr<kivo_devsim::Device> sim_;
  UserRecord user_;
  std::string user_id_;
  KivoDevice* dev_ = nullptr;
};

TEST_F(SdkParamsOnEmulator, WhatIsSetIsSavedAndReadBack) {
  struct Case {
    const char* name;
    double sensitivity;
    const char* model;
    std::function<void()> then;  // leaves dev_ connected for the reads, or null when the reads are elsewhere
  };
  // The values differ from case to case and from the default 1.0, so neither a leftover of the
  // previous case nor an unset row can pass the reads.
  const Case cases[] = {
      {"disconnect and connect", 2.5, "a.urdf",
       [&] {
         disconnect();
         connect();
       }},
      {"switch user and back", 1.5, "b.urdf",
       [&] {
         UserRecord away, back;
         // dev_ stays connected through both switches, so one handle must answer 1.0 for the
         // default user and then 1.5 again for the test's user.
         ASSERT_EQ(kivo_switch_to_default_user(&away.info), KIVO_OK) << last_error_text();
         EXPECT_EQ(sensitivity_of(dev_), 1.0);  // the default user's
         ASSERT_EQ(kivo_switch_user(user_id_.c_str(), &back.info), KIVO_OK) << last_error_text();
       }},
      {"a new process", 0.75, "c.urdf",
       [&] {
         // The parent lets go of the glove first; the emulator keeps running in this process for
         // the child to connect to.
         disconnect();
         // Gives "<endpoint>|0.75|<dir>/c.urdf". The 0.75 and c.urdf are repeated by hand and must
         // equal this case's values above.
         const std::string env = std::string(kChildEnv) + "=" + sim_->udp_endpoint() + "|0.75|" + urdf("c.urdf");
         std::vector<std::string> child_env{env, "HOME=" + home_.path().string()};
         // With these set, the child could run in a shard that leaves its test out, repeat it, or
         // write its report over the parent's.
         for (const char* gtest : {"GTEST_SHARD_INDEX", "GTEST_TOTAL_SHARDS", "GTEST_SHARD_STATUS_FILE", "GTEST_OUTPUT",
                                   "GTEST_FILTER", "GTEST_REPEAT"})
           child_env.emplace_back(gtest);
         std::string output;
         int status = -1;
         {
           // /proc/self/exe starts this same test binary again. Colour is off because escape codes
           // would split the "[  PASSED  ] 1 test." text searched for below.
           kivo_testing::ChildProcess child(
               "/proc/self/exe", {"--gtest_filter=SdkParamsInANewProcess.ReadsWhatItsParentSaved", "--gtest_color=no"},
               child_env);
           status = child.wait_exit(std::chrono::seconds(60));
           while (auto line = child.next_line(std::chrono::seconds(5))) output += line->text + "\n";
         }
         EXPECT_EQ(status, 0) << output;
         // Exit status 0 is not enough: a skipped test also exits with 0, but then gtest reports 0
         // tests passed.
         EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
         connect();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(kivo_glove_set_tactile_binary_sensitivity(dev_, c.sensitivity), KIVO_OK) << last_error_text();
    // Read without any waiting, so the setter must have finished saving by the time it returns.
    EXPECT_EQ(on_disk(user_id_).sensitivity, c.sensitivity);
    ASSERT_EQ(kivo_glove_set_hand_model_path(dev_, urdf(c.model).c_str()), KIVO_OK) << last_error_text();
    EXPECT_EQ(on_disk(user_id_).hand_model_path, urdf(c.model));

    c.then();
    ASSERT_NE(dev_, nullptr);
    EXPECT_EQ(sensitivity_of(dev_), c.sensitivity);
    EXPECT_EQ(hand_model_path_of(dev_), urdf(c.model));
  }
}

// Run only as the child of the test above, in the HOME its parent saved to.
TEST(SdkParamsInANewProcess, ReadsWhatItsParentSaved) {
  const char* spec = std::getenv(kChildEnv);
  if (spec == nullptr) GTEST_SKIP() << "runs as the child of SdkParamsOnEmulator.WhatIsSetIsSavedAndReadBack";
  const std::string text = spec;
  const auto bar1 = text.find('|');
  const auto bar2 = text.find('|', bar1 + 1);
  // Covers both bars: with none in the text, bar1 is npos, bar1 + 1 wraps to 0, and the second
  // search finds nothing either.
  ASSERT_NE(bar2, std::string::npos);
  const std::string address = text.substr(0, bar1);
  // For "addr|0.75|/m" the bars are at 4 and 9, so four characters from position 5 give "0.75",
  // which a double holds exactly.
  const double sensitivity = std::stod(text.substr(bar1 + 1, bar2 - bar1 - 1));
  const std::string model = text.substr(bar2 + 1);

  const KivoConnectTarget target{1, address.c_str()};
  const KivoConnectOptions options = loopback_options();
  KivoDevice* dev = nullptr;
  ASSERT_EQ(kivo_connect(&target, "params108", &options, &dev), KIVO_OK) << last_error_text();
  // This process never switches user, so the match also depends on the parent's current user being
  // found again from HOME.
  EXPECT_EQ(sensitivity_of(dev), sensitivity);
  EXPECT_EQ(hand_model_path_of(dev), model);
  EXPECT_EQ(kivo_dev_disconnect(dev), KIVO_OK) << last_error_text();
  kivo_dev_release(dev);
}

TEST_F(SdkParamsOnEmulator, AFailedWriteKeepsTheOldValue) {
  ASSERT_EQ(kivo_glove_set_tactile_binary_sensitivity(dev_, 2.0), KIVO_OK) << last_error_text();
  ASSERT_EQ(kivo_glove_set_hand_model_path(dev_, urdf("a.urdf").c_str()), KIVO_OK) << last_error_text();

  // Same value as the typed case, so both routes are held to the same failure.
  const Bytes raw_sensitivity = kivo_core::codec::encode_postcard(2.75);
  struct Case {
    const char* name;
    std::function<int32_t()> call;
  };
  const Case cases[] = {
      {"sensitivity", [&] { return kivo_glove_set_tactile_binary_sensitivity(dev_, 2.75); }},
      {"hand-model path", [&] { return kivo_glove_set_hand_model_path(dev_, urdf("b.urdf").c_str()); }},
      {"raw sensitivity",
       [&] { return kivo_dev_set(dev_, kSensitivity, raw_sensitivity.data(), raw_sensitivity.size()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kivo_testing::FaultyFileOps fault(kivo_testing::FileCall::Rename);
    {
      // Installed around the one call only, so the checks below run without the injected fault.
      kivo_core::ScopedFileOps installed(fault);
      EXPECT_EQ(c.call(), KIVO_ERR_INTERNAL);
    }
    // Shows that the call got as far as the rename, and did not fail for some earlier reason.
    EXPECT_TRUE(fault.fired());
    EXPECT_EQ(last_error_text().rfind("Internal error: failed to replace param file ", 0), 0u) << last_error_text();
    // Both rows are checked in memory and on disk after each failure, since they share one file
    // and a failed write of one must not disturb the other.
    EXPECT_EQ(sensitivity_of(dev_), 2.0);
    EXPECT_EQ(hand_model_path_of(dev_), urdf("a.urdf"));
    EXPECT_EQ(on_disk(user_id_).sensitivity, 2.0);
    EXPECT_EQ(on_disk(user_id_).hand_model_path, urdf("a.urdf"));
  }
}

TEST_F(SdkParamsOnEmulator, ListedSdkRowsAnswerRawGetAndSet) {
  using VecF64 = std::vector<double>;
  struct Row {
    const char* path;
    Bytes value;
  };
  // VecF64(15, 0.01) needs its parentheses: braces would make a vector of the two numbers 15 and
  // 0.01. In postcard a vector is its length followed by 8 bytes per double, so the three-element
  // rows take 25 bytes and this one 121.
  const Row rows[] = {
      {"visualization.waist_to_wrist_offset.position", kivo_core::codec::encode_postcard(VecF64{0.2, -0.1, 0.05})},
      {"visualization.waist_to_wrist_offset.rpy", kivo_core::codec::encode_postcard(VecF64{10.0, 0.0, -45.0})},
      {kHandModelPath, kivo_core::codec::encode_postcard(urdf("d.urdf"))},
      {"calibration.tip_offsets", kivo_core::codec::encode_postcard(VecF64(15, 0.01))},
      {"hand_model_content", kivo_core::codec::encode_postcard(std::string("<robot name=\"left_hand\"/>"))},
      {kSensitivity, kivo_core::codec::encode_postcard(2.25)},
  };

  KivoParamInfo* params = nullptr;
  size_t count = 0;
  ASSERT_EQ(kivo_dev_list_params(dev_, &params, &count), KIVO_OK) << last_error_text();
  std::vector<std::string> listed;
  for (size_t i = 0; i < count; ++i) {
    // The paths are copied into strings because the array is freed before they are compared.
    if (params[i].path != nullptr && params[i].readable && params[i].writable) listed.emplace_back(params[i].path);
  }
  kivo_param_array_free(params, count);

  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_NE(std::find(listed.begin(), listed.end(), row.path), listed.end());
    uint8_t* data = nullptr;
    size_t len = 0;
    ASSERT_EQ(kivo_dev_set(dev_, row.path, row.value.data(), row.value.size()), KIVO_OK) << last_error_text();
    ASSERT_EQ(kivo_dev_get(dev_, row.path, &data, &len), KIVO_OK) << last_error_text();
    EXPECT_EQ(Bytes(data, data + len), row.value);
    kivo_buffer_free(data, len);
  }
  // The typed glove functions read what the raw SET wrote, and the file holds it.
  EXPECT_EQ(sensitivity_of(dev_), 2.25);
  // hand_model_content was set after the path row, so this also shows that setting the content
  // leaves the path alone.
  EXPECT_EQ(hand_model_path_of(dev_), urdf("d.urdf"));
  EXPECT_EQ(on_disk(user_id_).sensitivity, 2.25);
  // ... and the raw GET reads what the typed setters wrote.
  ASSERT_EQ(kivo_glove_set_tactile_binary_sensitivity(dev_, 1.25), KIVO_OK) << last_error_text();
  uint8_t* data = nullptr;
  size_t len = 0;
  ASSERT_EQ(kivo_dev_get(dev_, kSensitivity, &data, &len), KIVO_OK) << last_error_text();
  EXPECT_EQ(Bytes(data, data + len), kivo_core::codec::encode_postcard(1.25));
  kivo_buffer_free(data, len);
  // Nothing of it went to the device.
  EXPECT_EQ(sim_->count(kivo_devsim::is_rx(kivo_core::proto::msg::kSet)), 0u);
}

TEST_F(SdkParamsOnEmulator, RawAccessOfSdkRowsFailsAsTheTypedOneDoes) {
  const Bytes one_f64 = kivo_core::codec::encode_postcard(1.5);
  // A complete 8-byte double plus one extra byte: the value itself decodes, and only the leftover
  // makes the call fail.
  Bytes trailing = one_f64;
  trailing.push_back(0);
  // Three spaces are a valid postcard string, so this passes decoding and is refused by the check
  // of the value, hence a different status from the malformed payloads.
  const Bytes text = kivo_core::codec::encode_postcard(std::string("   "));
  struct Case {
    const char* name;
    std::function<int32_t()> call;
    int32_t status;
    const char* message;
  };
  uint8_t* data = nullptr;
  size_t len = 0;
  const Case cases[] = {
      {"unset row", [&] { return kivo_dev_get(dev_, "visualization.waist_to_wrist_offset.rpy", &data, &len); },
       KIVO_ERR_NOT_FOUND, "Parameter not set: visualization.waist_to_wrist_offset.rpy"},
      {"trailing bytes", [&] { return kivo_dev_set(dev_, kSensitivity, trailing.data(), trailing.size()); },
       KIVO_ERR_PROTOCOL, "Deserialization error: trailing bytes after the value"},
      {"short payload", [&] { return kivo_dev_set(dev_, kSensitivity, one_f64.data(), 3); }, KIVO_ERR_PROTOCOL,
       nullptr},
      {"blank hand-model path", [&] { return kivo_dev_set(dev_, kHandModelPath, text.data(), text.size()); },
       KIVO_ERR_INTERNAL, "Invalid configuration: hand_model_path cannot be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.status);
    if (c.message != nullptr) {
      EXPECT_EQ(last_error_text(), c.message);
    }
  }
  EXPECT_EQ(sensitivity_of(dev_), 1.0);
  // The failed sets left no entry, and reading the default 1.0 just above did not write one.
  EXPECT_EQ(on_disk(user_id_).sensitivity, std::nullopt);
}

}  // namespace
}  // namespace kivo_sdk_c::testing::saved_params
