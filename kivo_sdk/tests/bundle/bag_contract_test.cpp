// The bag contract of a bundle, the complete-run rule and the safe names.
#include "kivo_sdk/bundle/bag_contract.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "kivo_sdk/bundle/safe_names.hpp"
#include "kivo_tactile_calibrator/calibration_bag.hpp"

namespace kivo_sdk::bundle {
namespace {

namespace tc = kivo_tactile_calibrator;
namespace fs = std::filesystem;

// Every array length agrees with the frame count: one timestamp, 20 qpos values and 744 pressures
// (24 x 31) per frame. Three frames thus give 60 and 2232, the numbers the expected length
// messages quote. Timestamps run 0, 0.01, 0.02, so they are finite and strictly increasing until a
// case edits them.
tc::CalibrationBag bag_of(std::uint32_t frames) {
  tc::CalibrationBag b;
  b.pose = "fist";
  b.hand_side = "left";
  b.recorded_at = "2026-12-19T07:00:00Z";
  b.frames = frames;
  for (std::uint32_t i = 0; i < frames; ++i) b.t.push_back(0.01 * i);
  b.qpos.assign(std::size_t{frames} * 20, 0.25);
  b.pressure.assign(std::size_t{frames} * 744, 1.5f);
  return b;
}

// Each case edits a fresh three-frame bag and encodes it before the check, so a fault has to
// survive the round trip through bytes to be reported.
TEST(BagContract, GivesTheFrameCountOrTheFirstFailure) {
  struct Case {
    const char* name;
    std::function<void(tc::CalibrationBag&)> edit;
    const char* message;  // nullptr: passes
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"valid", [](auto&) {}, nullptr},
      {"no frames", [](auto& b) { b = bag_of(0); }, nullptr},
      {"a NaN pressure", [](auto& b) { b.pressure[5] = std::nanf(""); }, nullptr},
      {"schema", [](auto& b) { b.schema = "other"; }, "bag schema other != zuvezave_nc"},
      {"dims", [](auto& b) { b.tactile_cols = 32; }, "bag tactile dims 24x32 != expected 24x31"},
      {"t len", [](auto& b) { b.t.pop_back(); }, "bag t len 2 != frames 3"},
      {"qpos len", [](auto& b) { b.qpos.push_back(0); }, "bag qpos len 61 != frames*20 = 60"},
      {"pressure len, with a bad value as well",
       [&](auto& b) {
         // Two faults at once: the length drops to 2231 and a timestamp is NaN. The expected
         // message names the length, which pins the order: lengths are compared before values are
         // looked at.
         b.pressure.pop_back();
         b.t[1] = nan;
       },
       "bag pressure len 2231 != frames*744 = 2232"},
      {"t value", [&](auto& b) { b.t[1] = nan; }, "invalid calibration bag: timestamp contains NaN or infinity"},
      {"t order", [](auto& b) { b.t[2] = b.t[1]; },
       "invalid calibration bag: timestamps must be strictly increasing (no duplicates or reversal)"},
      {"qpos value", [](auto& b) { b.qpos[7] = std::numeric_limits<double>::infinity(); },
       "invalid calibration bag: qpos contains NaN or infinity"},
      {"pressure infinity", [](auto& b) { b.pressure[9] = -std::numeric_limits<float>::infinity(); },
       "invalid calibration bag: pressure contains infinity"},
  };
  for (const Case& c : cases) {
    tc::CalibrationBag b = bag_of(3);
    c.edit(b);
    const auto got = check_bag_contract(tc::encode_calibration_bag(b));
    if (!c.message) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
      // Compared with the edited bag rather than with 3, because one case swaps in an empty bag
      // and must get 0 frames back.
      EXPECT_EQ(*got, b.frames) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error(), c.message) << c.name;
    }
  }
}

// One missing byte and no bytes at all both count as decode failures. Only the first 19
// characters, the fixed prefix, are checked; what follows is the decoder's own text.
TEST(BagContract, UndecodableBytes) {
  auto bytes = tc::encode_calibration_bag(bag_of(2));
  bytes.resize(bytes.size() - 1);
  const auto got = check_bag_contract(bytes);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().starts_with("bag decode failed: ")) << got.error();
  EXPECT_EQ(check_bag_contract({}).error().substr(0, 19), "bag decode failed: ");
}

// Both conditions are needed: four good bags do not help a directory named run_3.partial or
// other_1, and run_1 with three bags is still incomplete.
TEST(CompleteRun, NeedsARunNameAndOneBagPerStep) {
  const std::vector<fs::path> four = {"d/step1_fist.bag", "d/step2_open.bag", "d/step3_pinch.bag", "d/step4_flat.bag"};
  EXPECT_TRUE(is_complete_run_dir("run_1", four));
  EXPECT_FALSE(is_complete_run_dir("run_3.partial", four));
  EXPECT_FALSE(is_complete_run_dir("other_1", four));
  EXPECT_FALSE(is_complete_run_dir("run_1", std::vector<fs::path>(four.begin(), four.begin() + 3)));
  // Near misses for step 3: no underscore and name after the number, a .tmp ending, and step31,
  // which shares only the prefix. With six paths in the list, a plain count of files would wrongly
  // pass.
  const std::vector<fs::path> no_three = {"d/step1_a.bag", "d/step2_b.bag",     "d/step3.bag",
                                          "d/step4_c.bag", "d/step3_x.bag.tmp", "d/step31_x.bag"};
  EXPECT_TRUE(run_step_bag_missing(3, no_three));
  EXPECT_FALSE(run_step_bag_missing(4, no_three));
  EXPECT_FALSE(is_complete_run_dir("run_1", no_three));
}

TEST(SafeNames, Segments) {
  // The name with a NUL is built with an explicit length of 3, since a plain C string would end at
  // the "a". Bytes c2 85 are a control character and are refused, while c2 a0, a no-break space,
  // passes. A lone ff is not UTF-8. Three dots are an ordinary name, unlike one or two.
  const std::pair<std::string, bool> cases[] = {
      {"GL-001", true},      {"run_2", true},
      {"ünïcode", true},     {"a.b", true},
      {"", false},           {".", false},
      {"..", false},         {"a/b", false},
      {"a\\b", false},       {std::string("a\0b", 3), false},
      {"tab\t", false},      {"del\x7f", false},
      {"c1\xc2\x85", false}, {"nbsp\xc2\xa0", true},
      {"\xff", false},       {"...", true},
  };
  for (const auto& [name, safe] : cases) EXPECT_EQ(is_safe_path_segment(name), safe) << name;
  EXPECT_EQ(require_safe_path_segment("a/b").error().to_string(), "Invalid data: unsafe path segment: a/b");
}

// Accepted paths come back cleaned of "." parts, doubled slashes and a trailing slash. "./" cleans
// to an empty path, which is a value and not a refusal; climbing above the start or an absolute
// path gives nullopt. No particular top directory is required.
TEST(SafeNames, RelativePaths) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"devices/x", "devices/x"},
      {"./devices/x", "devices/x"},
      {"devices//x/", "devices/x"},
      {"a/./b", "a/b"},
      {"./", ""},
      {"../x", std::nullopt},
      {"devices/../../x", std::nullopt},
      {"/abs", std::nullopt},
      {"other/file", "other/file"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(safe_relative_path(name), want) << name;
}

}  // namespace
}  // namespace kivo_sdk::bundle
