// The glove calibration session through its C functions, over a scripted
// "calibrate" in the operation table: argument checks, progress records, the
// outcome taken once, cancellation, the callback rules, tear-down and the
// reading of the operation's result.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame/refusing_thread_starts.hpp"
#include "glove_calibration/glove_progress.hpp"
#include "glove_calibration/glove_summary.hpp"
#include "glove_calibration/scripted_calibration.hpp"
#include "glove_calibration/session.hpp"
#include "glove_calibration/time_limit.hpp"
#include "kivo_sdk/execute/calibrate_progress.hpp"
#include "kivo_sdk_c.h"

namespace kivo_sdk_c::glove_calibration_tests {
namespace {

using testing::CalibrationScript;
using testing::ScriptedGlove;
using testing::ScriptedOperation;
using End = CalibrationScript::End;

std::string last_error_text() {
  const char* e = kivo_last_error();
  return e ? e : "<none>";
}

// description is present but null, and external_id is left out altogether. The test of the full
// result expects both forms to reach C as null pointers.
constexpr char kUser[] =
    R"({"user_id":"u1","display_name":"Ada","is_default":false,"created_at":"2026-01-01T00:00:00+00:00",)"
    R"("updated_at":"2026-01-02T00:00:00+00:00","description":null})";

// The arguments are spliced in as raw JSON, so a text value must bring its own quotes, as the
// default "\"right\"" does. The default frames name b before a, which lets a test see that the
// poses come out sorted by name. poses_collected stays 2 whatever the frames hold: a summary with
// "{}" still parses, so the two are not checked against each other.
std::string summary_json(std::string frames = R"({"b":20,"a":10})", std::string handedness = "\"right\"",
                         std::string user = kUser) {
  return R"({"poses_collected":2,"frames_per_pose":)" + frames + R"(,"handedness":)" + handedness +
         R"(,"calibrated_urdf":"/home/u/right_hand.urdf","sdk_user":)" + user + R"(,"quality_grade":"A"})";
}

// The text is handed over as it stands and need not be valid: one of the failure cases passes a
// lone "{".
CalibrationScript result_script(std::string result) {
  CalibrationScript s;
  s.end = End::Result;
  s.result = std::move(result);
  return s;
}

// For the ends that need no result text. With End::Error the caller fills in `error` afterwards.
CalibrationScript ending(End end) {
  CalibrationScript s;
  s.end = end;
  return s;
}

// Reports "collecting" until cancelled, then ends as the cancelled run.
CalibrationScript collecting_until_cancelled() {
  CalibrationScript s;
  s.reports = {kivo_sdk::execute::feedback::ExecuteFeedback("calibrate").with_str("state", "collecting")};
  // One report could arrive before the test has finished setting up its callback's data. With
  // reports repeating, a callback that ignores the early ones still gets a later one to act on.
  s.report_until_cancelled = true;
  return s;
}

// What the progress callback saw, copied out of the records.
struct SeenProgress {
  // The presence flags are kept beside the values because zero is a real value: the first step has
  // step_index 0 with has_step_index 1, while a report without a step has the flag at 0.
  std::uint8_t has_step_index, has_step_total, has_step_name, has_hold_elapsed, has_frames_collected, has_variance_ok;
  std::uint32_t step_index, step_total, frames_collected;
  // Empty both for a null pointer and for an empty name; has_step_name tells whether the report
  // had one.
  std::string step_name;
  std::uint8_t state;
  double progress, hold_elapsed;
  bool variance_ok;
  // Only the lengths are kept. The contents of the metrics are checked on GloveProgressRecord
  // directly, in the last test.
  std::size_t metrics, hints;
};

// The callback fills this on the session's worker thread. The test reads `seen` and `threads`
// without the mutex, which is sound only after kivo_glove_calibration_wait has returned and no
// more callbacks can come.
struct Recorder {
  std::mutex m;
  std::vector<SeenProgress> seen;
  std::vector<std::string> threads;
  std::atomic<int> calls{0};

  static void callback(const KivoGloveCalibrationProgress* p, void* user) {
    auto* r = static_cast<Recorder*>(user);
    // Aggregate initialisation goes by position, and SeenProgress groups its members by type. A
    // member added or moved there needs the same change in this list, or values of compatible
    // types would silently land in the wrong members.
    SeenProgress s{
        p->has_step_index,  p->has_step_total, p->has_step_name, p->has_hold_elapsed, p->has_frames_collected,
        p->has_variance_ok, p->step_index,     p->step_total,    p->frames_collected, p->step_name ? p->step_name : "",
        p->state,           p->progress,       p->hold_elapsed,  p->variance_ok,      p->metrics_len,
        p->hints_len};
    // Both vectors grow under one lock, so threads[i] is the thread that delivered seen[i].
    std::lock_guard lk(r->m);
    r->seen.push_back(s);
    r->threads.push_back(kivo::rt::current_thread_name());
    ++r->calls;
  }
};

// The glove belongs to the fixture, while each test declares its scripted operation in its own
// body. The operation is therefore destroyed before the glove.
class GloveCalibrationTest : public ::testing::Test {
 protected:
  // Uses EXPECT, since gtest's ASSERT macros cannot be used in a function that returns a value.
  // Callers have to check for null themselves before going on, and they own the session and must
  // free it.
  KivoGloveCalibrationSession* start(const KivoGloveCalibrationOptions* options = nullptr,
                                     KivoGloveCalibrationProgressCallback cb = nullptr, void* user = nullptr) {
    KivoGloveCalibrationSession* s = nullptr;
    EXPECT_EQ(kivo_glove_calibration_start(glove_.get(), options, cb, user, &s), KIVO_OK) << last_error_text();
    return s;
  }
  // Starts from the defaults so that the other options hold proper values. The limit is stored
  // unchecked, which is how the tests get NaN, infinity and negative numbers to the start call.
  static KivoGloveCalibrationOptions with_timeout(double t) {
    KivoGloveCalibrationOptions o;
    kivo_glove_calibration_options_default(&o);
    o.timeout_s = t;
    return o;
  }

  ScriptedGlove glove_;
};

TEST_F(GloveCalibrationTest, OptionsDefaultAndTheirNullCheck) {
  KivoGloveCalibrationOptions o;
  // Starting from a non-zero pattern makes a member that the call forgets to write show up as a
  // wrong value, where zeroed memory could pass for skip_constraints being false.
  std::memset(&o, 0xAB, sizeof o);
  ASSERT_EQ(kivo_glove_calibration_options_default(&o), KIVO_OK);
  EXPECT_FALSE(o.skip_constraints);
  EXPECT_EQ(o.timeout_s, 900.0);
  EXPECT_EQ(kivo_glove_calibration_options_default(nullptr), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "kivo_glove_calibration_options_default: NULL out_options");
}

TEST_F(GloveCalibrationTest, StartRefusesBadArgumentsBeforeAnythingRuns) {
  // This run ends only when cancelled, but none should begin: it is installed so that its run
  // count can prove that the refused starts never reached the operation.
  ScriptedOperation op("calibrate", ending(End::OnCancel));
  const std::string finite = "kivo_glove_calibration_start: timeout_s must be finite and positive";
  const std::string large = "kivo_glove_calibration_start: timeout_s is too large to represent as a duration";
  struct Case {
    double timeout;
    std::string expected;
  };
  // 18446744073709551616.0 is exactly 2 to the 64th, the lowest value refused as too large. 1.8e19
  // lies just below it and is accepted in the next test. NaN and infinity get the same message as
  // zero and negative limits.
  const Case cases[] = {{0.0, finite},          {-1.0, finite},
                        {std::nan(""), finite}, {std::numeric_limits<double>::infinity(), finite},
                        {1e300, large},         {18446744073709551616.0, large}};
  for (const auto& c : cases) {
    const auto o = with_timeout(c.timeout);
    // A junk non-null handle shows that a failed start overwrites the output with null instead of
    // leaving the caller's old value. The junk pointer is only compared, never followed.
    KivoGloveCalibrationSession* s = reinterpret_cast<KivoGloveCalibrationSession*>(0x1);
    EXPECT_EQ(kivo_glove_calibration_start(glove_.get(), &o, nullptr, nullptr, &s), KIVO_ERR_INVALID_ARG) << c.timeout;
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(last_error_text(), c.expected) << c.timeout;
  }
  KivoGloveCalibrationSession* s = reinterpret_cast<KivoGloveCalibrationSession*>(0x1);
  EXPECT_EQ(kivo_glove_calibration_start(nullptr, nullptr, nullptr, nullptr, &s), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(last_error_text(), "kivo_glove_calibration_start: NULL device");
  EXPECT_EQ(kivo_glove_calibration_start(glove_.get(), nullptr, nullptr, nullptr, nullptr), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "kivo_glove_calibration_start: NULL out_session");
  // Covers all eight refused starts above: the six limits, the null device and the null
  // out_session.
  EXPECT_EQ(op.runs(), 0);
}

TEST_F(GloveCalibrationTest, HugeLimitsBelowTwoToTheSixtyFourRunWithoutTimingOut) {
  ScriptedOperation op("calibrate", ending(End::OnCancel));
  // Both limits are clamped to the longest duration, as the time_limit test shows. Adding that to
  // the current time could overflow to a moment in the past, and the session would then time out
  // at once.
  for (const double t : {1e12, 1.8e19}) {
    const auto o = with_timeout(t);
    KivoGloveCalibrationSession* s = start(&o);
    ASSERT_NE(s, nullptr);
    // Still running: the limit has not expired at once.
    bool finished = true;
    KivoGloveCalibrationResult r{};
    // A poll that finds the run unfinished consumes nothing, so the wait further down can still
    // take the outcome.
    EXPECT_EQ(kivo_glove_calibration_try_finish(s, &finished, &r), KIVO_OK);
    EXPECT_FALSE(finished);
    ASSERT_EQ(kivo_glove_calibration_cancel(s), KIVO_OK);
    EXPECT_EQ(kivo_glove_calibration_wait(s, &r), KIVO_ERR_CANCELLED) << t;
    kivo_glove_calibration_session_free(s);
  }
}

TEST_F(GloveCalibrationTest, SkipConstraintsIsTheOnlyParameterAndOnlyWhenSet) {
  ScriptedOperation op("calibrate", result_script(summary_json()));
  KivoGloveCalibrationResult r{};
  ASSERT_EQ(kivo_glove_calibrate(glove_.get(), nullptr, nullptr, nullptr, &r), KIVO_OK) << last_error_text();
  // With no options the parameter is left out, not sent as false.
  EXPECT_TRUE(op.last_params().empty());
  kivo_glove_calibration_result_free(&r);

  KivoGloveCalibrationOptions o;
  kivo_glove_calibration_options_default(&o);
  o.skip_constraints = true;
  ASSERT_EQ(kivo_glove_calibrate(glove_.get(), &o, nullptr, nullptr, &r), KIVO_OK) << last_error_text();
  const auto params = op.last_params();
  // The options also carry timeout_s, yet only one parameter arrives: the limit is not passed on
  // to the operation.
  ASSERT_EQ(params.size(), 1u);
  EXPECT_EQ(params.at("skip_constraints"), kivo_sdk::params::ParamValue::from_bool(true));
  kivo_glove_calibration_result_free(&r);
}

TEST_F(GloveCalibrationTest, ProgressRecordsThenTheResultTakenOnce) {
  CalibrationScript script = result_script(summary_json());
  using kivo_sdk::execute::feedback::ExecuteFeedback;
  // Each report tests one thing. The first gives a step and a hold of 0.5 out of 2.0, so a
  // progress of 0.25. The second has no step, and its 3.0 collected out of 2.0 would be 1.5
  // without the upper bound of 1. The last has a state and nothing else.
  script.reports = {
      ExecuteFeedback("calibrate")
          .with_u32("step_index", 0)
          .with_u32("step_total", 2)
          .with_str("step_name", "open_hand")
          .with_str("state", "waiting_stable")
          .with_f32("hold_elapsed", 0.5f)
          .with_f32("hold_target", 2.0f),
      ExecuteFeedback("calibrate")
          .with_str("state", "collecting")
          .with_f32("collect_elapsed", 3.0f)
          .with_f32("collect_target", 2.0f)
          .with_u32("frames_collected", 40)
          .with_bool("variance_ok", true)
          .with_str("diag_metrics_json", R"([{"label":"span","value":1,"hint":"spread"},{"unit":"mm"},7])"),
      // Skipped with a warning: its text cannot reach C.
      ExecuteFeedback("calibrate").with_str("step_name", std::string("a\0b", 3)),
      ExecuteFeedback("calibrate").with_str("state", "done"),
  };
  ScriptedOperation op("calibrate", script);
  Recorder rec;
  KivoGloveCalibrationSession* s = start(nullptr, Recorder::callback, &rec);
  ASSERT_NE(s, nullptr);
  KivoGloveCalibrationResult r;
  std::memset(&r, 0, sizeof r);
  ASSERT_EQ(kivo_glove_calibration_wait(s, &r), KIVO_OK) << last_error_text();

  // Four reports give three records, and the run still succeeds: a report that cannot be converted
  // is lost alone and does not fail the session or stop the later ones.
  ASSERT_EQ(rec.seen.size(), 3u);
  // On the session's worker, in the order they were made.
  EXPECT_EQ(rec.threads, std::vector<std::string>(3, kivo::rt::os_thread_name("kivo-glove-calibration")));
  const SeenProgress& a = rec.seen[0];
  EXPECT_EQ(a.has_step_index, 1);
  EXPECT_EQ(a.step_index, 0u);
  EXPECT_EQ(a.has_step_total, 1);
  EXPECT_EQ(a.step_total, 2u);
  EXPECT_EQ(a.has_step_name, 1);
  EXPECT_EQ(a.step_name, "open_hand");
  EXPECT_EQ(a.state, KIVO_CALIBRATION_STATE_WAITING_STABLE);
  EXPECT_DOUBLE_EQ(a.progress, 0.25);
  EXPECT_EQ(a.has_hold_elapsed, 1);
  EXPECT_DOUBLE_EQ(a.hold_elapsed, 0.5);
  EXPECT_EQ(a.has_frames_collected, 0);
  const SeenProgress& b = rec.seen[1];
  EXPECT_EQ(b.has_step_index, 0);
  EXPECT_EQ(b.has_step_name, 0);
  EXPECT_EQ(b.state, KIVO_CALIBRATION_STATE_COLLECTING);
  EXPECT_DOUBLE_EQ(b.progress, 1.0);  // clamped
  EXPECT_EQ(b.has_frames_collected, 1);
  EXPECT_EQ(b.frames_collected, 40u);
  EXPECT_EQ(b.has_variance_ok, 1);
  EXPECT_TRUE(b.variance_ok);
  // All three array elements count as metrics, even the bare number 7, which is not an object.
  // Only the first has a "hint", so there is one hint.
  EXPECT_EQ(b.metrics, 3u);
  EXPECT_EQ(b.hints, 1u);
  EXPECT_EQ(rec.seen[2].state, KIVO_CALIBRATION_STATE_DONE);
  // This report has no elapsed or target time; the state "done" alone puts the progress at 1.
  EXPECT_DOUBLE_EQ(rec.seen[2].progress, 1.0);

  EXPECT_EQ(r.poses_collected, 2u);
  // The JSON lists b before a, but the result is ordered by pose name.
  ASSERT_EQ(r.frames_per_pose_len, 2u);
  EXPECT_STREQ(r.frames_per_pose[0].pose_name, "a");
  EXPECT_EQ(r.frames_per_pose[0].frames, 10u);
  EXPECT_STREQ(r.frames_per_pose[1].pose_name, "b");
  EXPECT_EQ(r.frames_per_pose[1].frames, 20u);
  EXPECT_EQ(r.handedness, 1u);
  EXPECT_STREQ(r.calibrated_urdf, "/home/u/right_hand.urdf");
  EXPECT_STREQ(r.sdk_user.user_id, "u1");
  EXPECT_STREQ(r.sdk_user.display_name, "Ada");
  EXPECT_EQ(r.sdk_user.description, nullptr);
  EXPECT_EQ(r.sdk_user.external_id, nullptr);
  EXPECT_FALSE(r.sdk_user.is_default);
  EXPECT_STREQ(r.sdk_user.created_at, "2026-01-01T00:00:00+00:00");
  EXPECT_STREQ(r.sdk_user.updated_at, "2026-01-02T00:00:00+00:00");

  KivoGloveCalibrationResult again{};
  // The first wait took the outcome out of the session. Later waits and polls are refused with an
  // error, so a caller never gets two results that own the same memory.
  EXPECT_EQ(kivo_glove_calibration_wait(s, &again), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "calibration result already consumed");
  // Set to true first, so that the check below proves the refused poll still writes false.
  bool finished = true;
  EXPECT_EQ(kivo_glove_calibration_try_finish(s, &finished, &again), KIVO_ERR_INVALID_ARG);
  EXPECT_FALSE(finished);
  EXPECT_EQ(last_error_text(), "calibration result already consumed");
  // The session goes before the result: the result has its own memory and its own free function,
  // and does not depend on the session.
  kivo_glove_calibration_session_free(s);

  kivo_glove_calibration_result_free(&r);
  // The free clears the pointers and the length, which is what makes the second call on the same
  // result harmless.
  EXPECT_EQ(r.frames_per_pose, nullptr);
  EXPECT_EQ(r.frames_per_pose_len, 0u);
  EXPECT_EQ(r.calibrated_urdf, nullptr);
  EXPECT_EQ(r.sdk_user.user_id, nullptr);
  kivo_glove_calibration_result_free(&r);  // a second call does nothing
  kivo_glove_calibration_result_free(nullptr);
}

TEST_F(GloveCalibrationTest, TryFinishWhileRunningLeavesTheResultAlone) {
  ScriptedOperation op("calibrate", ending(End::OnCancel));
  KivoGloveCalibrationSession* s = start();
  ASSERT_NE(s, nullptr);
  KivoGloveCalibrationResult r;
  // Both structures get the same byte pattern, so memcmp can compare them whole, padding included.
  // Any write by the poll, even to a single member, would show.
  std::memset(&r, 0xAB, sizeof r);
  KivoGloveCalibrationResult untouched;
  std::memset(&untouched, 0xAB, sizeof untouched);
  bool finished = true;
  ASSERT_EQ(kivo_glove_calibration_try_finish(s, &finished, &r), KIVO_OK);
  EXPECT_FALSE(finished);
  EXPECT_EQ(std::memcmp(&r, &untouched, sizeof r), 0);

  ASSERT_EQ(kivo_glove_calibration_cancel(s), KIVO_OK);
  ASSERT_TRUE(op.wait_ended());
  // The outcome is stored once the worker has it; poll for it.
  int st = KIVO_OK;
  // A poll returns KIVO_OK with finished false until the outcome is there, then the status of the
  // run itself. The loop has to stop at the first finished poll, because that one consumes the
  // outcome and another would overwrite `st` with the "already consumed" error.
  ASSERT_TRUE(kivo_testing::wait_until([&] {
    st = kivo_glove_calibration_try_finish(s, &finished, &r);
    return finished;
  }));
  EXPECT_EQ(st, KIVO_ERR_CANCELLED);
  EXPECT_EQ(last_error_text(), "Execute error [calibrate] (0x4103): calibrate cancelled");
  kivo_glove_calibration_session_free(s);

  EXPECT_EQ(kivo_glove_calibration_try_finish(nullptr, &finished, &r), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "kivo_glove_calibration_try_finish: NULL session");
  EXPECT_EQ(kivo_glove_calibration_try_finish(s, nullptr, &r), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "kivo_glove_calibration_try_finish: NULL out parameter");
}

// The worker may not have begun the operation when the first cancel arrives, so the request has to
// be remembered until there is a run to stop. If it were lost, this run would go on to the default
// limit of 900 seconds and the wait would report a timeout instead of a cancellation.
TEST_F(GloveCalibrationTest, CancelRightAfterStartIsNotLostAndRepeatsHarmlessly) {
  ScriptedOperation op("calibrate", ending(End::OnCancel));
  KivoGloveCalibrationSession* s = start();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(kivo_glove_calibration_cancel(s), KIVO_OK);
  EXPECT_EQ(kivo_glove_calibration_cancel(s), KIVO_OK);
  KivoGloveCalibrationResult r{};
  EXPECT_EQ(kivo_glove_calibration_wait(s, &r), KIVO_ERR_CANCELLED);
  EXPECT_EQ(kivo_glove_calibration_cancel(s), KIVO_OK);  // after the outcome
  kivo_glove_calibration_session_free(s);
  EXPECT_EQ(kivo_glove_calibration_cancel(nullptr), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "kivo_glove_calibration_cancel: NULL session");
  EXPECT_EQ(kivo_glove_calibration_wait(nullptr, &r), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "kivo_glove_calibration_wait: NULL session");
  // With both arguments null, the missing out_result is the one reported.
  EXPECT_EQ(kivo_glove_calibration_wait(nullptr, nullptr), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "kivo_glove_calibration_wait: NULL out_result");
  kivo_glove_calibration_session_free(nullptr);
}

// What a progress callback does with its own session.
struct InCallback {
  // Assigned from the value that start returns, but callbacks may already be running by then. The
  // callback therefore leaves this alone until `ready` is set, which the test does after the
  // assignment.
  KivoGloveCalibrationSession* session = nullptr;
  std::atomic<bool> ready{false};
  std::atomic<bool> done{false};
  int wait_status = 0, try_status = 0, cancel_status = 0;
  std::string wait_error, try_error, free_error;
  int other_wait_status = 0;
  KivoGloveCalibrationSession* other = nullptr;

  static void callback(const KivoGloveCalibrationProgress*, void* user) {
    auto* c = static_cast<InCallback*>(user);
    // Reports keep coming until the run is cancelled, so the exchange lets the body run only once.
    // Calls made before `ready` must not set `done`, and the order of the two conditions ensures
    // that.
    if (!c->ready.load() || c->done.exchange(true)) return;
    KivoGloveCalibrationResult r{};
    c->wait_status = kivo_glove_calibration_wait(c->session, &r);
    c->wait_error = kivo_last_error();
    bool finished = false;
    c->try_status = kivo_glove_calibration_try_finish(c->session, &finished, &r);
    c->try_error = kivo_last_error();
    kivo_glove_calibration_session_free(c->session);
    // The free function returns nothing, so its error text is the only sign that it refused.
    c->free_error = kivo_last_error();
    if (c->other != nullptr) {
      c->other_wait_status = kivo_glove_calibration_wait(c->other, &r);
      kivo_glove_calibration_result_free(&r);
    }
    // Comes last because it ends the run. It also shows that the refused free left the session
    // usable. Without it the reports would go on and the test's own wait would last until the time
    // limit.
    c->cancel_status = kivo_glove_calibration_cancel(c->session);
  }
};

TEST_F(GloveCalibrationTest, ItsOwnCallbackMayCancelButNotWaitPollOrFree) {
  ScriptedOperation op("calibrate", collecting_until_cancelled());
  InCallback c;
  c.session = start(nullptr, InCallback::callback, &c);
  ASSERT_NE(c.session, nullptr);
  c.ready = true;
  KivoGloveCalibrationResult r{};
  // The same call that is refused inside the callback works from the test's thread, and it still
  // finds the outcome: the refused wait and poll did not consume it.
  EXPECT_EQ(kivo_glove_calibration_wait(c.session, &r), KIVO_ERR_CANCELLED);
  ASSERT_TRUE(c.done);
  EXPECT_EQ(c.wait_status, KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(c.wait_error, "kivo_glove_calibration_wait must not be called from its callback");
  EXPECT_EQ(c.try_status, KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(c.try_error, "kivo_glove_calibration_try_finish must not be called from its callback");
  EXPECT_EQ(c.free_error, "kivo_glove_calibration_session_free must not be called from its callback");
  EXPECT_EQ(c.cancel_status, KIVO_OK);
  kivo_glove_calibration_session_free(c.session);
}

TEST_F(GloveCalibrationTest, ItsCallbackMayWaitForAnotherSession) {
  ScriptedOperation op("calibrate", collecting_until_cancelled());
  KivoGloveCalibrationSession* other = start();
  ASSERT_NE(other, nullptr);
  // The other session is cancelled first, so the wait for it inside the callback is sure to end.
  // The ban on waiting concerns a callback's own session, not every session.
  ASSERT_EQ(kivo_glove_calibration_cancel(other), KIVO_OK);
  InCallback c;
  c.other = other;
  c.session = start(nullptr, InCallback::callback, &c);
  ASSERT_NE(c.session, nullptr);
  c.ready = true;
  KivoGloveCalibrationResult r{};
  EXPECT_EQ(kivo_glove_calibration_wait(c.session, &r), KIVO_ERR_CANCELLED);
  EXPECT_EQ(c.other_wait_status, KIVO_ERR_CANCELLED);
  kivo_glove_calibration_session_free(c.session);
  kivo_glove_calibration_session_free(other);
}

// A callback that holds on until the test lets it go.
struct Holding {
  // The first call blocks the worker inside the callback until `release` is set; later calls are
  // only counted.
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  std::atomic<int> calls{0};
  std::atomic<bool> returned{false};

  static void callback(const KivoGloveCalibrationProgress*, void* user) {
    auto* h = static_cast<Holding*>(user);
    const int n = ++h->calls;
    if (n != 1) return;
    std::unique_lock lk(h->m);
    h->entered = true;
    h->cv.notify_all();
    // The predicate guards against spurious wake-ups, and against a release that was set before
    // the wait began.
    h->cv.wait(lk, [&] { return h->release; });
    h->returned = true;
  }
};

TEST_F(GloveCalibrationTest, FreeWhileRunningWaitsForTheRunningCallbackAndStopsTheRest) {
  ScriptedOperation op("calibrate", collecting_until_cancelled());
  Holding h;
  KivoGloveCalibrationSession* s = start(nullptr, Holding::callback, &h);
  ASSERT_NE(s, nullptr);
  {
    // The free must meet a callback that is already running. Without this wait it could come
    // before the first report, and the test would prove nothing.
    std::unique_lock lk(h.m);
    h.cv.wait(lk, [&] { return h.entered; });
  }
  std::atomic<bool> freed{false};
  // The free blocks until the callback returns, and the callback returns only after this thread
  // sets `release`. Called directly here, it would deadlock.
  std::thread freer([&] {
    kivo_glove_calibration_session_free(s);
    freed = true;
  });
  {
    std::lock_guard lk(h.m);
    h.release = true;
  }
  h.cv.notify_all();
  freer.join();
  // If the free did not wait for the callback, the join could end while the callback was still
  // inside and this flag still false.
  EXPECT_TRUE(h.returned);
  // Counted after the free and compared once the operation has ended, so a report delivered in
  // between would show. Such a late call would also be given the address of `h`, a local of this
  // test, which may be gone by then.
  const int calls = h.calls.load();
  ASSERT_TRUE(op.wait_ended());  // the free cancelled the run
  EXPECT_EQ(h.calls.load(), calls);
  EXPECT_TRUE(freed);
}

TEST_F(GloveCalibrationTest, FailedOutcomesCarryTheirStatusAndText) {
  const std::string bad_user = R"({"user_id":"u1","display_name":"Ada","is_default":false,"created_at":"x"})";
  struct Case {
    const char* what;
    CalibrationScript script;
    int status;
    // Empty where the text comes from the JSON parser, whose wording is not pinned down; then only
    // the "Internal error: " prefix is checked.
    std::string error;
  };
  CalibrationScript busy = ending(End::Error);
  busy.error = kivo_sdk::SdkError::ExecuteError{"calibrate", 0x4100, "Failed to subscribe to emf_poses: x"};
  Case cases[] = {
      {"capital handedness", result_script(summary_json(R"({"a":1})", "\"Left\"")), KIVO_ERR_INTERNAL,
       "Internal error: calibrate returned unknown handedness Left"},
      {"no sdk_user",
       result_script(R"({"poses_collected":1,"frames_per_pose":{},"handedness":"left","calibrated_urdf":"/u"})"),
       KIVO_ERR_INTERNAL, "Internal error: missing field `sdk_user`"},
      {"user without updated_at", result_script(summary_json(R"({})", "\"left\"", bad_user)), KIVO_ERR_INTERNAL,
       "Internal error: missing field `updated_at`"},
      {"no data", ending(End::NoData), KIVO_ERR_INTERNAL, "calibrate returned no data"},
      {"fault in the run", ending(End::Throw), KIVO_ERR_INTERNAL, "calibration worker panicked: scripted fault"},
      {"not JSON", result_script("{"), KIVO_ERR_INTERNAL, ""},
      {"executor error", busy, KIVO_ERR_INTERNAL,
       "Execute error [calibrate] (0x4100): Failed to subscribe to emf_poses: x"},
      {"pose name with NUL", result_script(summary_json(R"({"a\u0000b":1})")), KIVO_ERR_INTERNAL,
       "calibration field 'pose_name' contains NUL byte"},
      {"user text with NUL",
       result_script(summary_json(R"({})", "\"left\"",
                                  R"({"user_id":"u","display_name":"A\u0000","is_default":true,"created_at":"c",)"
                                  R"("updated_at":"d"})")),
       KIVO_ERR_INTERNAL, "kivo user field 'display_name' contains NUL byte"},
  };
  for (auto& c : cases) {
    ScriptedOperation op("calibrate", c.script);
    KivoGloveCalibrationResult r;
    std::memset(&r, 0xAB, sizeof r);
    KivoGloveCalibrationResult untouched;
    std::memset(&untouched, 0xAB, sizeof untouched);
    EXPECT_EQ(kivo_glove_calibrate(glove_.get(), nullptr, nullptr, nullptr, &r), c.status) << c.what;
    if (!c.error.empty()) {
      EXPECT_EQ(last_error_text(), c.error) << c.what;
    } else {
      EXPECT_TRUE(last_error_text().starts_with("Internal error: ")) << last_error_text();
    }
    // A failed call writes nothing to the result, even when the run itself succeeded and only the
    // conversion failed. The result must not be freed here: its pointers are still the fill
    // pattern.
    EXPECT_EQ(std::memcmp(&r, &untouched, sizeof r), 0) << c.what;
  }
}

TEST_F(GloveCalibrationTest, TheLimitAbandonsARunThatNeverEnds) {
  // Since this run does not end by itself, only the 0.2 second limit can bring the blocking call
  // back.
  ScriptedOperation op("calibrate", ending(End::Never));
  const auto o = with_timeout(0.2);
  KivoGloveCalibrationResult r{};
  EXPECT_EQ(kivo_glove_calibrate(glove_.get(), &o, nullptr, nullptr, &r), KIVO_ERR_TIMEOUT);
  EXPECT_EQ(last_error_text(), "calibrate timed out");
  EXPECT_TRUE(op.wait_ended());  // the run was dropped
}

TEST_F(GloveCalibrationTest, AWorkerThatCannotStartFailsTheStart) {
  ScriptedOperation op("calibrate", ending(End::OnCancel));
  testing::RefusingThreadStarts refusing(1);
  // The replacement lasts as long as `use`. `refusing` is declared before it and so is destroyed
  // after it, which keeps the slot from referring to a dead object.
  const ThreadStartsSlot::Use use(calibration::worker_thread_starts(), refusing);
  KivoGloveCalibrationSession* s = reinterpret_cast<KivoGloveCalibrationSession*>(0x1);
  EXPECT_EQ(kivo_glove_calibration_start(glove_.get(), nullptr, nullptr, nullptr, &s), KIVO_ERR_INTERNAL);
  EXPECT_EQ(s, nullptr);
  // Only the start of the text is compared, as the rest gives the reason for the failed thread
  // start.
  EXPECT_TRUE(last_error_text().starts_with("kivo_glove_calibration_start: failed to start worker: "))
      << last_error_text();
  EXPECT_EQ(op.runs(), 0);
  KivoGloveCalibrationResult r{};
  EXPECT_EQ(kivo_glove_calibrate(glove_.get(), nullptr, nullptr, nullptr, nullptr), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "kivo_glove_calibrate: NULL out_result");
  (void)r;
}

TEST(GloveCalibrationTimeLimit, SecondsBecomeADurationUpToTwoToTheSixtyFour) {
  using D = kivo::rt::Duration;
  EXPECT_EQ(calibration::time_limit(900.0), std::chrono::duration_cast<D>(std::chrono::seconds(900)));
  // 1e12 and 1.8e19 seconds are more than the duration type can hold but less than 2 to the 64th,
  // so they become its maximum. From 2 to the 64th on there is no duration at all.
  EXPECT_EQ(calibration::time_limit(1e12), D::max());
  EXPECT_EQ(calibration::time_limit(1.8e19), D::max());
  EXPECT_EQ(calibration::time_limit(18446744073709551616.0), std::nullopt);
  // The smallest positive double is rounded up to one tick. Rounded to zero, a valid positive
  // limit would turn into one that is refused.
  EXPECT_EQ(calibration::time_limit(5e-324), D(1));  // subnormal: the shortest limit
  // The same nullopt stands for a limit that is not positive and for one that is too large, so the
  // result alone does not tell which message applies.
  EXPECT_EQ(calibration::time_limit(0.0), std::nullopt);
  EXPECT_EQ(calibration::time_limit(std::nan("")), std::nullopt);
}

TEST(GloveCalibrationSummary, ReadsTheArrayFormsAndRefusesRepeatedMembers) {
  // In the array form position decides the member, and description comes third, before is_default.
  const std::string array_user = R"(["u1","Ada","desc",true,"c","d",null])";
  // The pose x appears twice and the last count, 2, wins. Repeated names are refused only among
  // the members of the summary and of the user, as the cases below show.
  auto arrays = calibration::parse_calibration_summary(R"([3,{"x":1,"x":2},"left","/p",)" + array_user + "]");
  ASSERT_TRUE(arrays.ok()) << arrays.error();
  EXPECT_EQ(arrays->poses_collected, 3u);
  EXPECT_EQ(arrays->frames_per_pose, (std::map<std::string, std::uint32_t>{{"x", 2}}));
  EXPECT_FALSE(arrays->right_hand);
  EXPECT_EQ(arrays->sdk_user.description, std::optional<std::string>("desc"));
  EXPECT_TRUE(arrays->sdk_user.is_default);
  EXPECT_EQ(arrays->sdk_user.external_id, std::nullopt);

  struct Case {
    std::string text;
    std::string error;
  };
  // An array must have every element: the six-element user lacks only external_id, which an object
  // may leave out. A repeated member is reported ahead of missing ones, as the user with two
  // user_id has no display_name either. Numbers are read strictly: 4294967296 is one more than a
  // u32 holds, 1.0 is refused although it is whole, and 1 does not count as true.
  const Case cases[] = {
      {R"({"poses_collected":1,"poses_collected":2,"frames_per_pose":{},"handedness":"left","calibrated_urdf":"/p",)"
       R"("sdk_user":)" +
           array_user + "}",
       "duplicate field `poses_collected`"},
      {summary_json("{}", "\"left\"", R"({"user_id":"a","user_id":"b"})"), "duplicate field `user_id`"},
      {R"([3,{},"left","/p",["u1","Ada",null,true,"c","d"]])",
       "invalid length 6, expected struct UserInfo with 7 elements"},
      {R"([3,{},"left"])", "invalid length 3, expected struct RawCalibrationSummary with 5 elements"},
      {summary_json(R"({"a":-1})"), "frames_per_pose['a']: integer -1 out of range for u32"},
      {summary_json(R"({"a":1.0})"), "frames_per_pose['a']: invalid type: floating point, expected u32"},
      {summary_json(R"({"a":4294967296})"), "frames_per_pose['a']: integer 4294967296 out of range for u32"},
      {summary_json("{}", "\"left\"",
                    R"({"user_id":"a","display_name":"b","is_default":1,"created_at":"c",)"
                    R"("updated_at":"d"})"),
       "sdk_user.is_default: invalid type: integer, expected a boolean"},
  };
  for (const auto& c : cases) {
    auto parsed = calibration::parse_calibration_summary(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    // The parser's text is bare; the "Internal error: " prefix seen in the session tests is added
    // outside it.
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
  // Unknown user members and repeated ones elsewhere are no fault.
  auto extra = calibration::parse_calibration_summary(
      summary_json("{}", "\"left\"",
                   R"({"user_id":"a","display_name":"b","is_default":true,"created_at":"c",)"
                   R"("updated_at":"d","extra":1,"extra":2})"));
  EXPECT_TRUE(extra.ok()) << extra.error();
}

TEST(GloveCalibrationProgress, ATextWithNulSkipsTheRecord) {
  using kivo_sdk::execute::feedback::CalibrateProgress;
  CalibrateProgress p;
  // The length is given because the constructor taking only a pointer would stop at the NUL and
  // yield a plain "a".
  p.step_name = std::string("a\0b", 3);
  EXPECT_FALSE(calibration::GloveProgressRecord::from(p).ok());
  CalibrateProgress q;
  q.metrics.resize(1);
  // The step name is not the only text checked: a NUL inside a metric's hint also rejects the
  // whole record.
  q.metrics[0].has_hint = true;
  q.metrics[0].hint = std::string("h\0", 2);
  EXPECT_FALSE(calibration::GloveProgressRecord::from(q).ok());
  CalibrateProgress ok;
  ok.metrics.resize(2);
  ok.metrics[0].has_value = true;
  ok.metrics[0].value = 2.5;
  ok.metrics[0].has_label = true;  // present, not a string
  auto rec = calibration::GloveProgressRecord::from(ok);
  ASSERT_TRUE(rec.ok());
  const auto& r = rec->record();
  ASSERT_EQ(r.metrics_len, 2u);
  EXPECT_EQ(r.metrics[0].has_value, 1);
  EXPECT_EQ(r.metrics[0].value, 2.5);
  EXPECT_EQ(r.metrics[0].has_label, 1);
  // has_label is 1 while the pointer is null, so a reader of the record must test the pointer too
  // and not rely on the flag alone.
  EXPECT_EQ(r.metrics[0].label, nullptr);
  EXPECT_EQ(r.metrics[1].has_value, 0);
  // Two metrics without hints give a null array of length 0, so the hints must be read by their
  // own length and not by that of the metrics.
  EXPECT_EQ(r.hints, nullptr);
  EXPECT_EQ(r.hints_len, 0u);
}

}  // namespace
}  // namespace kivo_sdk_c::glove_calibration_tests
