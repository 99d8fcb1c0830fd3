// The blocking tactile calibration through its C function, over a scripted
// "calibrate_tactile" in the operation table: option checks, the request,
// both callback bridges, the time limit and the reading of the summary.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "glove_calibration/scripted_calibration.hpp"
#include "glove_calibration/tactile.hpp"
#include "kivo_sdk_c.h"

namespace kivo_sdk_c::tactile_calibration_tests {
namespace {

using testing::CalibrationScript;
using testing::ScriptedGlove;
using testing::ScriptedOperation;
using End = CalibrationScript::End;
using kivo_sdk::execute::feedback::ExecuteFeedback;

// Errors that the C function raises itself are expected with this prefix. Errors that come from
// the operation, and the time limit's error, are expected without it, as the later tests check.
constexpr char kFn[] = "kivo_glove_calibrate_tactile_blocking: ";

std::string error_text() {
  const char* e = kivo_last_error();
  return e ? e : "<none>";
}

// A full, valid summary with three deliberate details: pose "b" stands before "a" although the
// output is expected sorted by name, "trained_model" is a key that must be ignored, and the
// optional "verified_alive_taxels" is absent.
constexpr char kSummary[] =
    R"({"poses_collected":3,"epochs":10,"best_val_loss":0.25,"alive_taxels":700,"dead_pct":5.9,"installed":true,)"
    R"("frames_per_pose":{"b":20,"a":10},"model_dir":"/m","trained_model":"ignored"})";

KivoTactileCalibrationOptions options() {
  KivoTactileCalibrationOptions o{};
  o.seconds_per_pose = 1.0f;
  o.epochs = 2;
  o.install = false;
  o.has_sensitivity = false;
  o.sensitivity = 0.0;
  o.timeout_s = 60.0;
  return o;
}

CalibrationScript result_script(std::string result) {
  CalibrationScript s;
  s.end = End::Result;
  s.result = std::move(result);
  return s;
}

// Compares raw bytes, padding included, so it holds only if the callee cleared the whole struct
// and did not merely assign its fields. The reference is filled with memset for the same reason.
bool all_zero(const KivoTactileCalibrationSummary& s) {
  KivoTactileCalibrationSummary zero;
  std::memset(&zero, 0, sizeof zero);
  return std::memcmp(&s, &zero, sizeof s) == 0;
}

class TactileCalibrationTest : public ::testing::Test {
 protected:
  // Fills out_ with 0xAB before the call, so a byte that the function leaves untouched shows up in
  // all_zero() or in a field check. This makes it a rule that the function writes out_ on failure
  // too: otherwise the next free would take the 0xAB pattern for pointers.
  int32_t run(const KivoTactileCalibrationOptions& o, const KivoTactileCalibrationCallbacks* cb = nullptr) {
    kivo_tactile_calibration_summary_free(&out_);  // what an earlier run left
    std::memset(&out_, 0xAB, sizeof out_);
    return kivo_glove_calibrate_tactile_blocking(glove_.get(), &o, cb, &out_);
  }
  // Releases what the last run left. This is harmless after a test that has already freed the
  // summary, because freeing resets the pointers and the length.
  void TearDown() override { kivo_tactile_calibration_summary_free(&out_); }

  ScriptedGlove glove_;
  // Zeroed from the start, because run() frees it before the first call has written anything.
  KivoTactileCalibrationSummary out_{};
};

// The script is registered only to count runs: it would succeed if it were reached, so a count of
// 0 at the end shows that each refusal came before the operation started.
TEST_F(TactileCalibrationTest, OptionChecksInOrderBeforeAnythingRuns) {
  ScriptedOperation op("calibrate_tactile", result_script(kSummary));
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas below capture nothing; a capturing
    // one would not convert.
    void (*change)(KivoTactileCalibrationOptions&);
    std::string error;
  };
  // The first case breaks two rules at once and expects the message about seconds, which fixes the
  // order of the checks. The last one, 1e300, is positive and finite and so passes the check that
  // stops infinity and -1.0, but it fails the separate test for fitting a duration.
  const Case cases[] = {
      {"seconds and epochs zero",
       [](KivoTactileCalibrationOptions& o) {
         o.seconds_per_pose = 0.0f;
         o.epochs = 0;
       },
       "seconds_per_pose must be positive and finite"},
      {"seconds NaN", [](KivoTactileCalibrationOptions& o) { o.seconds_per_pose = std::nanf(""); },
       "seconds_per_pose must be positive and finite"},
      {"epochs zero", [](KivoTactileCalibrationOptions& o) { o.epochs = 0; }, "epochs must be >= 1"},
      {"timeout infinite",
       [](KivoTactileCalibrationOptions& o) { o.timeout_s = std::numeric_limits<double>::infinity(); },
       "timeout_s must be positive and finite"},
      {"timeout negative", [](KivoTactileCalibrationOptions& o) { o.timeout_s = -1.0; },
       "timeout_s must be positive and finite"},
      {"sensitivity zero",
       [](KivoTactileCalibrationOptions& o) {
         // The value is the same 0.0 that the baseline carries; only setting the flag turns it
         // into an error.
         o.has_sensitivity = true;
         o.sensitivity = 0.0;
       },
       "sensitivity must be positive and finite"},
      {"timeout too large", [](KivoTactileCalibrationOptions& o) { o.timeout_s = 1e300; },
       "timeout_s is too large to represent as a duration"},
  };
  for (const auto& c : cases) {
    // Starts from fresh options each time, so that one case's bad value cannot cause the next
    // case's error.
    auto o = options();
    c.change(o);
    EXPECT_EQ(run(o), KIVO_ERR_INVALID_ARG) << c.what;
    EXPECT_EQ(error_text(), kFn + c.error) << c.what;
    EXPECT_TRUE(all_zero(out_)) << c.what;
  }
  auto o = options();
  // Called directly because run() has no way to pass a null device, options or out. The remaining
  // arguments are valid in each call, so each message can only be about the one null.
  EXPECT_EQ(kivo_glove_calibrate_tactile_blocking(glove_.get(), &o, nullptr, nullptr), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(error_text(), std::string(kFn) + "NULL out");
  EXPECT_EQ(kivo_glove_calibrate_tactile_blocking(nullptr, &o, nullptr, &out_), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(error_text(), std::string(kFn) + "NULL device");
  EXPECT_EQ(kivo_glove_calibrate_tactile_blocking(glove_.get(), nullptr, nullptr, &out_), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(error_text(), std::string(kFn) + "NULL options");
  EXPECT_EQ(op.runs(), 0);
}

// Two runs on one script: the first without a sensitivity, the second with one and with install
// switched on.
TEST_F(TactileCalibrationTest, TheRequestCarriesTheOptionsAndTheSummaryIsRead) {
  ScriptedOperation op("calibrate_tactile", result_script(kSummary));
  auto o = options();
  o.sensitivity = std::nan("");  // not read without has_sensitivity
  ASSERT_EQ(run(o), KIVO_OK) << error_text();
  auto params = op.last_params();
  // Three parameters means that the unset sensitivity is left out altogether, not sent as NaN, and
  // that timeout_s is not part of the request either.
  EXPECT_EQ(params.size(), 3u);
  EXPECT_EQ(params.at("seconds_per_pose"), kivo_sdk::params::ParamValue::from_f32(1.0f));
  EXPECT_EQ(params.at("epochs"), kivo_sdk::params::ParamValue::from_u32(2));
  EXPECT_EQ(params.at("install"), kivo_sdk::params::ParamValue::from_bool(false));

  EXPECT_EQ(out_.poses_collected, 3u);
  // An assertion, not an expectation, because the lines below index the array and must not run if
  // it is shorter.
  ASSERT_EQ(out_.frames_per_pose_len, 2u);
  EXPECT_STREQ(out_.frames_per_pose[0].pose_name, "a");
  EXPECT_EQ(out_.frames_per_pose[0].frames, 10u);
  EXPECT_STREQ(out_.frames_per_pose[1].pose_name, "b");
  EXPECT_EQ(out_.frames_per_pose[1].frames, 20u);
  EXPECT_EQ(out_.epochs, 10u);
  // 0.25 is exact in binary, so plain equality is sound. For dead_pct, 5.9 is not exact, and the
  // check compares with the float literal nearest to it.
  EXPECT_EQ(out_.best_val_loss, 0.25f);
  EXPECT_EQ(out_.alive_taxels, 700u);
  EXPECT_EQ(out_.dead_pct, 5.9f);
  EXPECT_TRUE(out_.installed);
  EXPECT_STREQ(out_.model_dir, "/m");
  // Absence is told by the flag; the 0 in the value alone could not be told apart from a reported
  // count of 0.
  EXPECT_FALSE(out_.has_verified_alive_taxels);
  EXPECT_EQ(out_.verified_alive_taxels, 0u);
  // Freeing nulls the pointers and the length, which is what makes the second free below harmless.
  // Null itself is accepted as well.
  kivo_tactile_calibration_summary_free(&out_);
  EXPECT_EQ(out_.frames_per_pose, nullptr);
  EXPECT_EQ(out_.frames_per_pose_len, 0u);
  EXPECT_EQ(out_.model_dir, nullptr);
  EXPECT_EQ(out_.alive_taxels, 700u);  // the other fields stay
  kivo_tactile_calibration_summary_free(&out_);
  kivo_tactile_calibration_summary_free(nullptr);

  o.install = true;
  o.has_sensitivity = true;
  o.sensitivity = 0.75;
  ASSERT_EQ(run(o), KIVO_OK) << error_text();
  // The script keeps the parameters of its latest run only, so this reads the second request.
  params = op.last_params();
  EXPECT_EQ(params.at("sensitivity"), kivo_sdk::params::ParamValue::from_f64(0.75));
  EXPECT_EQ(params.at("install"), kivo_sdk::params::ParamValue::from_bool(true));
}

// Fields are read in a fixed order and the first bad one is reported. That is why many texts below
// can stop right after the field under test: with "epochs" at 4294967296 the missing later fields
// are never reached.
TEST_F(TactileCalibrationTest, SummariesOnTheEdgeOfTheirRules) {
  struct Case {
    std::string text;
    int status;
    std::string error;  // after the function's name; empty: accepted
  };
  // Leaves the object open after "alive_taxels", so that each case can add its own "dead_pct" and
  // what follows. The tail closes the object and omits "model_dir", which is allowed.
  const std::string head = R"({"poses_collected":3,"epochs":10,"best_val_loss":0.25,"alive_taxels":700,)";
  const std::string tail = R"("installed":true,"frames_per_pose":{}})";
  // The numbers sit just past a limit: 4294967296 is 2^32, one more than uint32_t holds, and 1e39
  // is a valid double above the largest float, about 3.4e38. 3.0 is refused as a count because it
  // is written as a floating-point number. A null "verified_alive_taxels" passes as if absent,
  // while 1.5 does not.
  const Case cases[] = {
      {head + R"("dead_pct":100.5,)" + tail, KIVO_ERR_PROTOCOL, "summary field 'dead_pct' must be in 0..=100"},
      {head + R"("dead_pct":100.0,)" + tail, KIVO_OK, ""},
      {R"({"poses_collected":3,"epochs":4294967296})", KIVO_ERR_PROTOCOL, "summary field 'epochs' exceeds uint32_t"},
      {R"({"poses_collected":3,"epochs":1,"best_val_loss":1e39})", KIVO_ERR_PROTOCOL,
       "summary field 'best_val_loss' is not a finite float"},
      {R"({"poses_collected":3,"epochs":1,"best_val_loss":"x"})", KIVO_ERR_PROTOCOL,
       "summary field 'best_val_loss' missing or not a number"},
      {R"({"poses_collected":3.0})", KIVO_ERR_PROTOCOL,
       "summary field 'poses_collected' missing or not an unsigned integer"},
      {R"({"poses_collected":-3})", KIVO_ERR_PROTOCOL,
       "summary field 'poses_collected' missing or not an unsigned integer"},
      {R"([1,2])", KIVO_ERR_PROTOCOL, "summary field 'poses_collected' missing or not an unsigned integer"},
      {head + R"("dead_pct":1,"installed":1})", KIVO_ERR_PROTOCOL,
       "summary field 'installed' missing or not a boolean"},
      {head + R"("dead_pct":1,"installed":true,"verified_alive_taxels":1.5})", KIVO_ERR_PROTOCOL,
       "summary field 'verified_alive_taxels' is not an unsigned integer"},
      {head + R"("dead_pct":1,"installed":true,"verified_alive_taxels":null,"frames_per_pose":{}})", KIVO_OK, ""},
      {head + R"("dead_pct":1,"installed":true})", KIVO_ERR_PROTOCOL,
       "summary field 'frames_per_pose' missing or not an object"},
      {head + R"("dead_pct":1,"installed":true,"frames_per_pose":{"a":-1}})", KIVO_ERR_PROTOCOL,
       "frames_per_pose['a'] is not an unsigned integer"},
      {head + R"("dead_pct":1,"installed":true,"frames_per_pose":{"a":4294967296}})", KIVO_ERR_PROTOCOL,
       "frames_per_pose['a'] exceeds uint32_t"},
  };
  for (const auto& c : cases) {
    // Registered anew for each case; its destructor puts the previous executor back before the
    // next case registers its own.
    ScriptedOperation op("calibrate_tactile", result_script(c.text));
    EXPECT_EQ(run(options()), c.status) << c.text;
    if (c.status != KIVO_OK) {
      EXPECT_EQ(error_text(), kFn + c.error) << c.text;
      EXPECT_TRUE(all_zero(out_)) << c.text;
    } else {
      // An empty pose object must give a null pointer with length 0, and a missing "model_dir" a
      // null string.
      EXPECT_EQ(out_.frames_per_pose, nullptr);
      EXPECT_EQ(out_.frames_per_pose_len, 0u);
      EXPECT_EQ(out_.model_dir, nullptr);
    }
    kivo_tactile_calibration_summary_free(&out_);
  }
  {
    CalibrationScript nothing;
    // The operation succeeds but carries no data. For this call that is still a protocol error,
    // because there is no summary to read.
    nothing.end = End::NoData;
    ScriptedOperation op("calibrate_tactile", nothing);
    EXPECT_EQ(run(options()), KIVO_ERR_PROTOCOL);
    EXPECT_EQ(error_text(), std::string(kFn) + "no result data");
    EXPECT_TRUE(all_zero(out_));
  }
  {
    ScriptedOperation op("calibrate_tactile", result_script("{nope"));
    EXPECT_EQ(run(options()), KIVO_ERR_PROTOCOL);
    // Only the start is compared, because the rest is the JSON parser's own wording.
    EXPECT_TRUE(error_text().starts_with(std::string(kFn) + "invalid result JSON: ")) << error_text();
  }
}

TEST(TactileSummary, NamesAndDirectoriesWithNulBecomeNull) {
  auto parsed = calibration::parse_tactile_summary(
      R"({"poses_collected":1,"epochs":1,"best_val_loss":0,"alive_taxels":1,"dead_pct":0,"installed":false,)"
      R"("frames_per_pose":{"a\u0000":1,"b":2},"model_dir":"/m\u0000","verified_alive_taxels":5})");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  KivoTactileCalibrationSummary s{};
  calibration::tactile_summary_to_c(*parsed, s);
  ASSERT_EQ(s.frames_per_pose_len, 2u);
  EXPECT_EQ(s.frames_per_pose[0].pose_name, nullptr);
  EXPECT_EQ(s.frames_per_pose[0].frames, 1u);
  EXPECT_STREQ(s.frames_per_pose[1].pose_name, "b");
  EXPECT_EQ(s.model_dir, nullptr);
  EXPECT_TRUE(s.has_verified_alive_taxels);
  EXPECT_EQ(s.verified_alive_taxels, 5u);
  calibration::free_tactile_summary(s);
}

// Progress records as the host saw them, and its answers.
struct ProgressHost {
  std::mutex m;
  // Copies of the records. Their text pointers are not followed later; the callback copies the
  // texts into names while it still has the record.
  std::vector<KivoTactileCalibrationProgress> seen;
  std::vector<std::string> names;
  std::vector<std::thread::id> threads;
  // Returned for each report: 0 lets the run go on, anything else asks for it to be cancelled.
  int32_t answer = 0;

  // Static, so that it fits the C callback type; the host object comes back through the user
  // pointer.
  static int32_t callback(const KivoTactileCalibrationProgress* p, void* user) {
    auto* h = static_cast<ProgressHost*>(user);
    std::lock_guard lk(h->m);
    h->seen.push_back(*p);
    h->threads.push_back(std::this_thread::get_id());
    h->names.push_back(std::string(p->state_name ? p->state_name : "<null>") + "/" +
                       (p->step_name ? p->step_name : "<null>"));
    return h->answer;
  }
};

TEST_F(TactileCalibrationTest, ProgressRecordsAndANonZeroAnswerCancels) {
  CalibrationScript script;
  // Three kinds of record: one with all collect fields, one whose "step_index" has the wrong type,
  // and one whose state is not a known one and must arrive as OTHER.
  script.reports = {
      ExecuteFeedback("calibrate_tactile")
          .with_str("state", "collect")
          .with_u32("step_index", 1)
          .with_u32("step_total", 4)
          .with_str("step_name", "fist")
          .with_f32("collect_elapsed", 0.5f)
          .with_f32("collect_target", 1.0f)
          .with_u32("frames_collected", 30),
      ExecuteFeedback("calibrate_tactile")
          .with_str("state", "train")
          .with_u32("epoch", 2)
          .with_u32("epoch_total", 10)
          .with_f32("best_val", 0.125f)
          .with_f32("step_index", 3.0f),  // another type counts as absent
      ExecuteFeedback("calibrate_tactile").with_str("state", "warming"),
  };
  script.end = End::Result;
  script.result = kSummary;
  ScriptedOperation op("calibrate_tactile", script);
  ProgressHost host;
  const KivoTactileCalibrationCallbacks cb{ProgressHost::callback, &host, nullptr, nullptr};
  ASSERT_EQ(run(options(), &cb), KIVO_OK) << error_text();
  ASSERT_EQ(host.seen.size(), 3u);
  // The operation's own reports come on the thread that drives it: the caller's.
  EXPECT_EQ(host.threads, std::vector<std::thread::id>(3, std::this_thread::get_id()));
  const auto& a = host.seen[0];
  EXPECT_EQ(a.state, KIVO_TACTILE_STATE_COLLECT);
  EXPECT_EQ(a.step_index, 1u);
  EXPECT_EQ(a.step_total, 4u);
  EXPECT_EQ(a.collect_elapsed, 0.5f);
  EXPECT_EQ(a.collect_target, 1.0f);
  EXPECT_EQ(a.frames_collected, 30u);
  EXPECT_EQ(host.names[0], "collect/fist");
  const auto& b = host.seen[1];
  EXPECT_EQ(b.state, KIVO_TACTILE_STATE_TRAIN);
  EXPECT_EQ(b.epoch, 2u);
  EXPECT_EQ(b.epoch_total, 10u);
  EXPECT_EQ(b.best_val, 0.125f);
  // The report carried 3.0 as an f32, which does not count as this u32 field, so it reads 0 and
  // not 3.
  EXPECT_EQ(b.step_index, 0u);
  EXPECT_EQ(host.names[1], "train/<null>");
  EXPECT_EQ(host.seen[2].state, KIVO_TACTILE_STATE_OTHER);

  CalibrationScript until_cancelled;
  until_cancelled.reports = {ExecuteFeedback("calibrate_tactile").with_str("state", "collect")};
  until_cancelled.report_until_cancelled = true;
  // Replaces the first script while that one is still registered. Destruction runs in reverse
  // order, so this one hands back the first script's executor before the first restores what it
  // had found.
  ScriptedOperation stopping("calibrate_tactile", until_cancelled);
  ProgressHost refusing;
  refusing.answer = 1;
  const KivoTactileCalibrationCallbacks stop{ProgressHost::callback, &refusing, nullptr, nullptr};
  EXPECT_EQ(run(options(), &stop), KIVO_ERR_CANCELLED);
  // This is the script's own cancelled error passed through, so it has no function prefix; the
  // status is still the one for cancellation.
  EXPECT_EQ(error_text(), "Execute error [calibrate_tactile] (0x4103): calibrate_tactile cancelled");
  // The script would repeat its report every millisecond until its token is cancelled. A count of
  // 1 shows that the first refusal took effect before another report reached the host.
  EXPECT_EQ(refusing.seen.size(), 1u);
  EXPECT_TRUE(all_zero(out_));
}

// Prompts as the host saw them, answered from a list.
struct PromptHost {
  std::mutex m;
  std::vector<KivoTactilePosePrompt> seen;
  std::vector<std::vector<std::string>> warnings;
  std::vector<std::string> names;
  // Used by position, one per prompt; prompts beyond the end of the list get 0, which continues.
  std::vector<int32_t> answers;

  static int32_t callback(const KivoTactilePosePrompt* p, void* user) {
    auto* h = static_cast<PromptHost*>(user);
    std::lock_guard lk(h->m);
    // Taken before the push, so that the first prompt gets answer 0 of the list and not answer 1.
    const std::size_t i = h->seen.size();
    h->seen.push_back(*p);
    h->names.push_back(p->step_name ? p->step_name : "<null>");
    // Copies the texts during the callback. With no warnings the pointer is null and the length 0,
    // which gives an empty range.
    h->warnings.emplace_back(p->warnings, p->warnings + p->warnings_len);
    return i < h->answers.size() ? h->answers[i] : 0;
  }
};

TEST_F(TactileCalibrationTest, PromptsAreAnsweredContinueRepeatOrAbort) {
  CalibrationScript script = result_script(kSummary);
  // The first prompt mixes good and bad values: a step index of 4294967297, which is 2^32 + 1, and
  // a warnings list with a number and a text containing NUL. The second has a body that is not
  // JSON and must still reach the host.
  script.prompts = {
      {"pose_ready", R"({"step_name":"fist","step_index":4294967297,"step_total":4,"seconds_per_pose":1.5,)"
                     R"("paired_frames":12,"warnings":["low",3,"w\u0000","high"]})"},
      {"pose_review", "not json"},
      {"pose_review", R"({"step_name":"fist"})"},
      {"other", "{}"},
  };
  ScriptedOperation op("calibrate_tactile", script);
  PromptHost host;
  host.answers = {0, 1, 0, 5};
  const KivoTactileCalibrationCallbacks cb{nullptr, nullptr, PromptHost::callback, &host};
  EXPECT_EQ(run(options(), &cb), KIVO_ERR_CANCELLED);  // the last answer aborts
  EXPECT_EQ(error_text(), "Execute error [calibrate_tactile] (0x4103): calibrate_tactile aborted by user");
  // 0 and 1 pass through as they are, and the unknown answer 5 becomes 2, the abort decision,
  // which ends the script.
  EXPECT_EQ(op.decisions(), (std::vector<std::uint8_t>{0, 1, 0, 2}));
  ASSERT_EQ(host.seen.size(), 4u);
  const auto& ready = host.seen[0];
  EXPECT_EQ(ready.kind, KIVO_TACTILE_PROMPT_POSE_READY);
  // 4294967297 - 4294967296 = 1. Prompts are cut to 32 bits here, whereas a summary count that is
  // too large is an error.
  EXPECT_EQ(ready.step_index, 1u);  // low 32 bits
  EXPECT_EQ(ready.step_total, 4u);
  EXPECT_EQ(ready.seconds_per_pose, 1.5f);
  EXPECT_EQ(ready.paired_frames, 12u);
  EXPECT_EQ(host.names[0], "fist");
  // The number and the text with a NUL are dropped one by one; the usable warnings around them
  // stay in order.
  EXPECT_EQ(host.warnings[0], (std::vector<std::string>{"low", "high"}));
  const auto& unreadable = host.seen[1];
  EXPECT_EQ(unreadable.kind, KIVO_TACTILE_PROMPT_POSE_REVIEW);
  EXPECT_EQ(unreadable.step_index, 0u);
  EXPECT_EQ(unreadable.warnings, nullptr);
  EXPECT_EQ(unreadable.warnings_len, 0u);
  EXPECT_EQ(host.names[1], "<null>");
  EXPECT_EQ(host.seen[3].kind, KIVO_TACTILE_PROMPT_OTHER);

  // 7 at pose_ready aborts too; without a prompt callback every prompt goes on.
  CalibrationScript one = result_script(kSummary);
  one.prompts = {{"pose_ready", "{}"}};
  ScriptedOperation single("calibrate_tactile", one);
  PromptHost seven;
  seven.answers = {7};
  const KivoTactileCalibrationCallbacks abort_cb{nullptr, nullptr, PromptHost::callback, &seven};
  EXPECT_EQ(run(options(), &abort_cb), KIVO_ERR_CANCELLED);
  EXPECT_EQ(run(options(), nullptr), KIVO_OK) << error_text();
  // Decisions add up over the runs of one script: 2 from the run answered with 7, then 0 from the
  // run without callbacks.
  EXPECT_EQ(single.decisions(), (std::vector<std::uint8_t>{2, 0}));
}

// The script waits for its token and then returns a valid summary, so only the time limit can set
// it going, and the call must report the timeout in spite of that result.
TEST_F(TactileCalibrationTest, TheLimitCancelsAndWaitsForTheRunToEnd) {
  CalibrationScript script;
  script.end = End::ResultAfterCancel;  // a result after the cancel is dropped
  script.result = kSummary;
  ScriptedOperation op("calibrate_tactile", script);
  auto o = options();
  o.timeout_s = 0.2;
  EXPECT_EQ(run(o), KIVO_ERR_TIMEOUT);
  EXPECT_EQ(error_text(), "Operation timeout - device not responding");
  // The count goes up when the script's coroutine frame is destroyed. It is read without waiting,
  // so a call that returned before the run was over could fail here.
  EXPECT_EQ(op.ended(), 1);  // already over when the call returned
  EXPECT_TRUE(all_zero(out_));
}

TEST_F(TactileCalibrationTest, OperationErrorsKeepTheirStatus) {
  CalibrationScript busy;
  busy.end = End::Error;
  // End::Error dereferences this optional, so it must be set whenever that ending is chosen.
  busy.error = kivo_sdk::SdkError::TactileCalibrationAlreadyInProgress{"glove"};
  ScriptedOperation op("calibrate_tactile", busy);
  EXPECT_EQ(run(options()), KIVO_ERR_INTERNAL);
  EXPECT_EQ(error_text(),
            "Tactile calibration already in progress for device 'glove'. Please wait for the current calibration "
            "to complete.");
  EXPECT_TRUE(all_zero(out_));
}

// The blocking call made from a calibration session's progress callback,
// which runs on an SDK thread.
struct NestedCall {
  KivoDevice* glove = nullptr;
  // Set last: the test thread polls it and reads status and error only after seeing true, so this
  // store is what publishes them.
  std::atomic<bool> done{false};
  int32_t status = 0;
  std::string error;

  static void callback(const KivoGloveCalibrationProgress*, void* user) {
    auto* n = static_cast<NestedCall*>(user);
    // Only the first report makes the nested call; a later one would overwrite the results while
    // the test may be reading them.
    if (n->done.load()) return;
    auto o = options();
    KivoTactileCalibrationSummary s{};
    n->status = kivo_glove_calibrate_tactile_blocking(n->glove, &o, nullptr, &s);
    n->error = kivo_last_error();
    n->done = true;
  }
};

// Two operations are scripted at once: "calibrate" supplies the SDK thread through its progress
// report, and "calibrate_tactile" shows by its run count whether the nested call got through.
TEST_F(TactileCalibrationTest, RefusedOnTheLibrarysRuntimeThreads) {
  ScriptedOperation tactile("calibrate_tactile", result_script(kSummary));
  CalibrationScript calibrate;
  calibrate.reports = {ExecuteFeedback("calibrate").with_str("state", "collecting")};
  // Keeps the session's run open until it is cancelled, so the session does not finish by itself
  // while the nested call is being checked.
  calibrate.end = End::OnCancel;
  ScriptedOperation op("calibrate", calibrate);
  NestedCall nested;
  nested.glove = glove_.get();
  KivoGloveCalibrationSession* s = nullptr;
  ASSERT_EQ(kivo_glove_calibration_start(glove_.get(), nullptr, NestedCall::callback, &nested, &s), KIVO_OK);
  ASSERT_TRUE(kivo_testing::wait_until([&] { return nested.done.load(); }));
  EXPECT_EQ(nested.status, KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(nested.error, std::string(kFn) + "cannot block on an SDK callback or runtime thread");
  EXPECT_EQ(tactile.runs(), 0);
  // Freed while nested is still alive, because the session was given a pointer to it.
  kivo_glove_calibration_session_free(s);
}

}  // namespace
}  // namespace kivo_sdk_c::tactile_calibration_tests
