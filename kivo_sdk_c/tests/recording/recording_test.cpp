// The recording family over a scripted recording engine: a recording handle
// whose encoder is the test's own task (it answers pause, resume and stop as
// scripted) and whose status, metrics and alert channels the test feeds.
// Monitors, their values and their end, the callback rules, stop and free,
// the summary record, the recording errors' statuses, and the checks that
// need no device.
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "frame/handle.hpp"
#include "frame/refusing_thread_starts.hpp"
#include "kivo_recording/handle/recording_handle.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_rt/mpsc.hpp"
#include "kivo_sdk/runtimes/sdk_runtimes.hpp"
#include "kivo_sdk_c.h"
#include "kivo_testing/wait.hpp"
#include "recording/handles.hpp"
#include "recording/recording_errors.hpp"

namespace kivo_sdk_c {
namespace {

using namespace std::chrono_literals;
using kivo_recording::RecordingAlert;
using kivo_recording::RecordingControl;
using kivo_recording::RecordingError;
using kivo_recording::RecordingMetrics;
using kivo_recording::RecordingStatus;
using kivo_recording::RecordingSummary;
using kivo_recording::StopResult;
using kivo_testing::wait_until;

// The placeholder keeps a missing error apart from an empty one and lets the result be compared
// and printed without a null check.
std::string last_error_text() {
  const char* e = kivo_last_error();
  return e ? e : "<none>";
}

// Threads of this process whose name is the monitors'. The kernel lists a
// joined thread for a moment after the join returns, so a test waits for
// the count to fall rather than reading it once.
int monitor_threads() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    // The name is exactly 15 characters long, the most Linux keeps for a thread, so it also
    // matches a longer name that was cut to that length. A thread whose name cannot be read gives
    // an empty string and is not counted.
    n += name == "kivo-recording-";
  }
  return n;
}

// ---- the scripted engine ---------------------------------------------------------------------

struct EngineLog {
  // Guards the counters: the encoder task raises them on the runtime while the test reads them.
  std::mutex m;
  int pauses = 0;
  int resumes = 0;
  int stops = 0;
};

// Stands in for the encoder: takes one control message at a time and answers it through the reply
// sender it carries. Everything is passed by value because the coroutine outlives the call that
// creates it; the shared pointers keep the status sender and the log alive for as long as the task
// runs.
kivo::rt::Task<void> scripted_encoder(kivo::rt::mpsc::Receiver<RecordingControl> control,
                                      std::shared_ptr<kivo::rt::watch::Sender<RecordingStatus>> status,
                                      StopResult answer, std::shared_ptr<EngineLog> log) {
  for (;;) {
    auto next = control.recv();
    auto got = co_await next;
    // No message means that the control channel has closed. The task then ends without counting a
    // stop.
    if (!got) co_return;
    if (auto* p = std::get_if<kivo_recording::recording_control::Pause>(&*got)) {
      {
        // Counted before the reply goes out, so a test that has returned from the pause finds the
        // count already raised. The inner block drops the lock before the status is sent.
        std::lock_guard l(log->m);
        ++log->pauses;
      }
      // Also ahead of the reply, which is what allows a test to check `paused` straight after the
      // call returns, without waiting.
      status->send_modify([](RecordingStatus& s) { s.paused = true; });
      (void)p->reply.send(kivo::Unit{});
    } else if (auto* r = std::get_if<kivo_recording::recording_control::Resume>(&*got)) {
      {
        std::lock_guard l(log->m);
        ++log->resumes;
      }
      status->send_modify([](RecordingStatus& s) { s.paused = false; });
      (void)r->reply.send(kivo::Unit{});
    } else {
      {
        std::lock_guard l(log->m);
        ++log->stops;
      }
      (void)std::get<kivo_recording::recording_control::Stop>(*got).reply.send(std::move(answer));
      // A stop ends the task, so the scripted answer is moved out at most once.
      co_return;
    }
  }
}

// The values are chosen so that a field copied to the wrong place shows: 187 messages (180 + 7)
// against 186 frames, and a duration of 2.25 s against 2.125 s in the statistics.
RecordingSummary two_channel_summary() {
  RecordingSummary s;
  // The explicit length of 4 keeps the NUL inside the second name; built from the literal alone,
  // the string would end at "/a".
  s.channels = {{"/GLV1/emf_raw_data", 180, 1}, {std::string("/a\0b", 4), 7, 2}};
  s.messages_written = 187;
  s.file_size_bytes = 40960;
  s.duration_s = 2.25;
  s.statistics.total_frames = 186;
  s.statistics.total_drops = 3;
  s.statistics.frame_drop_rate = 3.0 / 186.0;
  s.statistics.sync_offset_mean_ms = 1.5;
  s.statistics.sync_offset_max_ms = 4.25;
  s.statistics.sync_completeness = 0.75;
  s.statistics.duration_s = 2.125;
  s.statistics.alerts_raised = 2;
  return s;
}

// A recording handle over the scripted encoder, and the senders of its
// channels.
struct Engine {
  // Wires the real handle type to the scripted encoder. The default answer is a successful stop; a
  // test passes kivo::err(...) to have the stop fail instead.
  explicit Engine(StopResult answer = two_channel_summary()) {
    auto [control_tx, control_rx] = kivo::rt::mpsc::channel<RecordingControl>(kivo_recording::kControlQueueCapacity);
    auto [status_tx, status_rx] = kivo::rt::watch::channel<RecordingStatus>(RecordingStatus{});
    auto [metrics_tx, metrics_rx] = kivo::rt::watch::channel<RecordingMetrics>(RecordingMetrics{});
    auto [alerts_tx, alerts_rx] = kivo::rt::broadcast::channel<RecordingAlert>(kivo_recording::kAlertChannelCapacity);
    // Shared because two sides change the status: the encoder on pause and resume, and the test
    // when it plays the engine's progress.
    status = std::make_shared<kivo::rt::watch::Sender<RecordingStatus>>(std::move(status_tx));
    metrics.emplace(std::move(metrics_tx));
    // Copied where the metrics sender is moved, because the original alert sender goes into the
    // handle below and the test needs one of its own.
    alerts.emplace(alerts_tx);
    const auto rt = kivo_sdk::runtimes::sdk_runtime();
    // Spawned before the handle is built, since the handle takes over the running task and uses
    // the control channel to reach it.
    auto encoder = rt.spawn(scripted_encoder(std::move(control_rx), status, std::move(answer), log));
    kivo_recording::RecordingHandle engine(rt, std::move(control_tx), std::move(status_rx), std::move(metrics_rx),
                                           std::move(alerts_tx), kivo::rt::CancellationToken(), {}, std::move(encoder));
    // The struct has no destructor that frees this, so each test must call
    // kivo_recording_handle_free itself, also when the recording has already been stopped.
    handle = box_handle<KivoRecordingHandle>(std::make_shared<ActiveRecording>(std::move(engine)));
  }
  int stops() {
    std::lock_guard l(log->m);
    return log->stops;
  }

  // Initialised here, ahead of the constructor's body, which hands it to the encoder. Shared
  // ownership lets stops() be read after the handle has been freed.
  std::shared_ptr<EngineLog> log = std::make_shared<EngineLog>();
  std::shared_ptr<kivo::rt::watch::Sender<RecordingStatus>> status;
  // Optional only so that it can be filled in the constructor's body, once the channel exists.
  std::optional<kivo::rt::watch::Sender<RecordingMetrics>> metrics;
  std::optional<kivo::rt::broadcast::Sender<RecordingAlert>> alerts;
  KivoRecordingHandle* handle = nullptr;
};

// ---- what a monitor's callback saw -----------------------------------------------------------

struct Seen {
  // A copy of one call's arguments. Strings are taken over into `error` and `text` during the
  // call; afterwards the tests read names and messages from there and do not follow the pointers
  // inside the copied records.
  std::uint8_t status = 0;
  std::uint64_t lagged = 0;
  std::optional<std::string> error;
  std::string thread;
  KivoRecordingStatus st{};
  std::string text;  // alert: message; metrics: the channels' names joined by '|'
  std::vector<KivoRecordingChannelMetrics> channels;
  KivoRecordingAlert alert{};
  KivoRecordingMetrics metrics{};
};

struct Watcher {
  // Tells the callback which record type `value` points to. It has to be right before the monitor
  // is registered, because the cast in the callback relies on it.
  MonitorKind kind = MonitorKind::Status;
  std::mutex m;
  std::condition_variable cv;
  std::vector<Seen> seen;
  // Runs inside the callback, after the call was recorded.
  std::function<void(const Seen&)> inside;

  // One static function serves the three kinds of monitor, since the C interface takes a plain
  // function pointer; `user` leads back to the watcher.
  static void callback(std::uint8_t status, const void* value, std::uint64_t lagged, const char* error, void* user) {
    auto* w = static_cast<Watcher*>(user);
    Seen s;
    s.status = status;
    s.lagged = lagged;
    if (error != nullptr) s.error = error;
    // Room for the 15 characters and the terminating NUL of the longest Linux thread name.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    s.thread = name;
    // Calls that report an end, an error or a lag are recorded by their status, count and text;
    // the record members keep their zeros when no value comes with the call.
    if (value != nullptr) {
      switch (w->kind) {
        case MonitorKind::Status: s.st = *static_cast<const KivoRecordingStatus*>(value); break;
        case MonitorKind::Metrics: {
          s.metrics = *static_cast<const KivoRecordingMetrics*>(value);
          // An empty snapshot has a null array and a length of 0, so the loop does not touch the
          // pointer.
          for (std::size_t i = 0; i < s.metrics.channels_len; ++i) {
            s.channels.push_back(s.metrics.channels[i]);
            s.text += std::string(s.metrics.channels[i].name) + "|";
          }
          break;
        }
        case MonitorKind::Alerts:
          s.alert = *static_cast<const KivoRecordingAlert*>(value);
          s.text = std::string(s.alert.metric) + "|" + s.alert.message;
          break;
      }
    }
    {
      // The lock covers only the append. It must be gone before `inside` runs, because that
      // function may block for long while the test thread calls count() or calls().
      std::lock_guard l(w->m);
      w->seen.push_back(s);
    }
    w->cv.notify_all();
    // Comes last, so a test that holds the callback here can already see the call in `seen`.
    if (w->inside) w->inside(s);
  }
  // Hands out a copy, so a test can go through the calls while further ones arrive.
  std::vector<Seen> calls() {
    std::lock_guard l(m);
    return seen;
  }
  std::size_t count() {
    std::lock_guard l(m);
    return seen.size();
  }
  // The predicate runs with the mutex held, so it must not call count(), calls() or saw() on the
  // same watcher: the mutex is not recursive.
  bool saw(const std::function<bool(const Seen&)>& pred) {
    std::lock_guard l(m);
    for (const auto& s : seen)
      if (pred(s)) return true;
    return false;
  }
};

// Registers the watcher for one kind and returns the monitor, which the caller must close. A
// failed registration is reported by an EXPECT, as a function with a return value cannot use
// ASSERT.
KivoRecordingSubscription* watch(KivoRecordingHandle* h, Watcher& w, MonitorKind kind) {
  // Set first: the callback may already run on the monitor's thread before the registration
  // returns.
  w.kind = kind;
  KivoRecordingSubscription* mon = nullptr;
  int32_t st = KIVO_ERR_INTERNAL;
  switch (kind) {
    case MonitorKind::Status: st = kivo_recording_handle_watch_status(h, &Watcher::callback, &w, &mon); break;
    case MonitorKind::Metrics: st = kivo_recording_handle_watch_metrics(h, &Watcher::callback, &w, &mon); break;
    case MonitorKind::Alerts: st = kivo_recording_handle_watch_alerts(h, &Watcher::callback, &w, &mon); break;
  }
  EXPECT_EQ(st, KIVO_OK) << last_error_text();
  return mon;
}

// A callback that holds its thread until released.
struct Latch {
  // Guards the two flags. They are kept apart from the notifications so that order does not
  // matter: a release that comes before the hold lets it pass at once, and a hold that comes
  // before wait_holding() is still seen. A released latch stays open.
  std::mutex m;
  std::condition_variable cv;
  bool holding = false;
  bool released = false;
  void hold() {
    std::unique_lock l(m);
    holding = true;
    cv.notify_all();
    // Waiting gives up the mutex, which lets wait_holding() and release() in. There is no time
    // limit, so a test that holds a callback must release it before anything that waits for the
    // monitor.
    cv.wait(l, [&] { return released; });
  }
  void wait_holding() {
    std::unique_lock l(m);
    // The limit turns a callback that never arrives into a failure and not a hang. The assertion
    // leaves only this function, so the test itself runs on.
    ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return holding; }));
  }
  void release() {
    std::lock_guard l(m);
    released = true;
    cv.notify_all();
  }
};

// ---- monitors ---------------------------------------------------------------------------------

TEST(RecordingMonitor, AFailedOutputEndsTheStatusMonitorAtOnceWithItsText) {
  // This is the answer to the later stop. The failure the monitors hear first comes through the
  // status channel and is set separately below.
  Engine e(kivo::err(RecordingError::McapFinish{"MCAP write error: no space"}));
  Watcher running;
  KivoRecordingSubscription* before = watch(e.handle, running, MonitorKind::Status);
  // Makes sure the monitor is running before the output fails, so the test covers a change from
  // good to failed. The `late` watcher covers the other case.
  ASSERT_TRUE(wait_until([&] { return running.count() >= 1; }));
  RecordingStatus failed{7, 1.5, false};
  failed.error = "MCAP write error: no space";
  e.status->send_replace(failed);
  // calls().back() is allowed because the wait above saw at least one call. The text arrives as
  // the status holds it, without the prefix that a failed stop puts in front.
  ASSERT_TRUE(wait_until([&] { return running.calls().back().status == KIVO_SUB_ERROR; }));
  EXPECT_EQ(running.calls().back().error, "MCAP write error: no space");
  // A monitor registered afterwards is told at once.
  Watcher late;
  KivoRecordingSubscription* after = watch(e.handle, late, MonitorKind::Status);
  // Its very first call is already the error: no ordinary status message comes before it.
  ASSERT_TRUE(wait_until([&] { return late.count() >= 1; }));
  EXPECT_EQ(late.calls().front().status, KIVO_SUB_ERROR);
  EXPECT_EQ(late.calls().front().error, "MCAP write error: no space");
  // The stop reports the failure; the monitors heard their last already.
  KivoRecordingSummary summary;
  // The failure is returned here once more, as an IO error. There is no summary to free after a
  // failed stop.
  EXPECT_EQ(kivo_recording_handle_stop(e.handle, &summary), KIVO_ERR_IO);
  for (Watcher* w : {&running, &late}) {
    const auto calls = w->calls();
    // One error call each, counted after the stop: the failed stop must not add a second last call
    // to a monitor that has already had one.
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const Seen& s) { return s.status == KIVO_SUB_ERROR; }), 1);
    EXPECT_EQ(calls.back().status, KIVO_SUB_ERROR);
  }
  EXPECT_EQ(kivo_recording_subscription_close(before), KIVO_OK);
  EXPECT_EQ(kivo_recording_subscription_close(after), KIVO_OK);
  kivo_recording_handle_free(e.handle);
}

TEST(RecordingMonitor, StatusNowThenChangesThenTheEndBeforeStopReturns) {
  Engine e;
  // Set before the monitor exists, so its first call must carry this current status and not wait
  // for the next change.
  e.status->send_replace(RecordingStatus{5, 0.5, false});
  Watcher w;
  KivoRecordingSubscription* mon = watch(e.handle, w, MonitorKind::Status);
  ASSERT_TRUE(wait_until([&] { return w.count() >= 1; }));
  const Seen first = w.calls().front();
  EXPECT_EQ(first.status, KIVO_SUB_MESSAGE);
  EXPECT_EQ(first.st.messages_written, 5u);
  EXPECT_EQ(first.st.elapsed_s, 0.5);
  EXPECT_EQ(first.st.paused, 0u);
  EXPECT_EQ(first.thread, "kivo-recording-");

  e.status->send_replace(RecordingStatus{9, 1.25, true});
  // Looks through the calls received so far, because a further call could follow and make the last
  // one the wrong one to test.
  ASSERT_TRUE(wait_until([&] { return w.saw([](const Seen& s) { return s.st.messages_written == 9; }); }));
  EXPECT_TRUE(w.saw([](const Seen& s) { return s.st.paused == 1 && s.st.elapsed_s == 1.25; }));
  // One monitor means one thread. This also relies on the tests before it having closed theirs.
  EXPECT_EQ(monitor_threads(), 1);

  KivoRecordingSummary summary;
  // The calls are read right after this returns and without a wait, which is the point: the end
  // has to be delivered before the stop comes back.
  ASSERT_EQ(kivo_recording_handle_stop(e.handle, &summary), KIVO_OK) << last_error_text();
  // The monitor's last call came before the return, and its thread ends.
  const auto calls = w.calls();
  EXPECT_EQ(calls.back().status, KIVO_SUB_ENDED);
  EXPECT_EQ(calls.back().error, std::nullopt);
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const Seen& s) { return s.status == KIVO_SUB_ENDED; }), 1);
  EXPECT_TRUE(wait_until([] { return monitor_threads() == 0; }));
  EXPECT_EQ(kivo_recording_subscription_close(mon), KIVO_OK);
  // Closing a monitor that has ended succeeds and makes no further call.
  EXPECT_EQ(w.count(), calls.size());
  kivo_recording_summary_free(&summary);
  kivo_recording_handle_free(e.handle);
}

// Holds the callback on the first alert, overfills the channel behind it, then checks that the
// loss is reported in one call, ahead of the alerts that survived.
TEST(RecordingMonitor, ASlowAlertCallbackIsToldOnceHowManyAlertsItMissed) {
  Engine e;
  Watcher w;
  Latch latch;
  w.inside = [&](const Seen& s) {
    // The watcher joins metric and message with a bar, so this matches the first alert,
    // "frame_drop_rate|a0", and holds the monitor's thread there.
    if (s.text.ends_with("|a0")) latch.hold();
  };
  KivoRecordingSubscription* mon = watch(e.handle, w, MonitorKind::Alerts);
  // Alert i carries the message "a" plus i and the value 0.5 + i, so each one can be told from its
  // text and from its number.
  auto alert = [](int i) { return RecordingAlert{"frame_drop_rate", "a" + std::to_string(i), 0.5 + i, 0.05}; };
  // Nothing before the first alert: alerts have no current value.
  ASSERT_TRUE(e.alerts->send(alert(0)).ok());
  // The flood may start only once the callback is blocked. Otherwise the monitor could take some
  // of the alerts in between, and the number missed would vary from run to run.
  latch.wait_holding();
  EXPECT_EQ(w.count(), 1u);
  constexpr int kMore = 100;
  for (int i = 1; i <= kMore; ++i) ASSERT_TRUE(e.alerts->send(alert(i)).ok());
  latch.release();
  ASSERT_TRUE(wait_until([&] { return w.saw([&](const Seen& s) { return s.text.ends_with("|a100"); }); }));

  const auto calls = w.calls();
  // The channel keeps the newest alerts up to its capacity and drops the older ones. With a
  // capacity of 64, for instance, 36 of the 100 would be missed and a37, with the value 37.5,
  // would be the first one delivered after the lag report.
  const std::uint64_t missed = kMore - kivo_recording::kAlertChannelCapacity;
  // The held a0, one lag report, and then as many alerts as the channel can keep.
  ASSERT_EQ(calls.size(), 1 + 1 + kivo_recording::kAlertChannelCapacity);
  EXPECT_EQ(calls[1].status, KIVO_SUB_LAGGED);
  EXPECT_EQ(calls[1].lagged, missed);
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const Seen& s) { return s.status == KIVO_SUB_LAGGED; }), 1);
  // The oldest survivor directly follows the last alert missed, so nothing is skipped without
  // being counted and nothing comes twice.
  EXPECT_EQ(calls[2].text, "frame_drop_rate|a" + std::to_string(missed + 1));
  EXPECT_EQ(calls[2].alert.value, 0.5 + static_cast<double>(missed + 1));
  EXPECT_EQ(calls[2].alert.threshold, 0.05);
  EXPECT_EQ(kivo_recording_subscription_close(mon), KIVO_OK);
  kivo_recording_handle_free(e.handle);
}

TEST(RecordingMonitor, MetricsAndAlertsReachTheCallbackFieldByField) {
  Engine e;
  Watcher metrics_w;
  Watcher alerts_w;
  KivoRecordingSubscription* metrics_mon = watch(e.handle, metrics_w, MonitorKind::Metrics);
  KivoRecordingSubscription* alerts_mon = watch(e.handle, alerts_w, MonitorKind::Alerts);
  // Waits for the first snapshot before sending another. A watch channel holds only the latest
  // value, so without this the new one could replace the default snapshot that is checked further
  // down.
  ASSERT_TRUE(wait_until([&] { return metrics_w.count() >= 1; }));

  RecordingMetrics m;
  m.frame_drop_rate = 0.06;
  m.frame_jitter_us = 120.5;
  m.sync_offset_ms = 2.5;
  m.sync_completeness = 0.5;
  // Doubles of this size are 256 apart, so a timestamp that passed through one would lose the
  // final 123.
  m.timestamp_ns = 1'700'000'000'000'000'123;
  kivo_recording::ChannelMetrics stalled;
  // The length of 13 counts the NUL: 9 characters before it and 3 after.
  stalled.name = std::string("/GLV1/imu\0raw", 13);
  stalled.channel_id = 2;
  stalled.rate_hz = 99.5;
  stalled.drop_rate = 0.25;
  stalled.ms_since_last_frame = 1500;
  stalled.jitter_us = 40.0;
  // The C record has the opposite sense: a stalled channel arrives with `healthy` 0.
  stalled.stalled = true;
  kivo_recording::ChannelMetrics recovered;
  recovered.name = "/GLV1/emf_raw_data";
  recovered.channel_id = 1;
  recovered.ms_since_last_frame = 3;
  // Set on this channel only, so that both settings of the has_last_outage_ms flag are seen, one
  // on each channel.
  recovered.last_outage_ms = 750;
  m.channels = {stalled, recovered};
  e.metrics->send_replace(m);
  ASSERT_TRUE(wait_until([&] { return metrics_w.saw([](const Seen& s) { return s.channels.size() == 2; }); }));
  // Keeps the last snapshot with two channels; the first snapshot, which has none, is passed over.
  Seen got;
  for (const auto& s : metrics_w.calls())
    if (s.channels.size() == 2) got = s;
  EXPECT_EQ(got.metrics.frame_drop_rate, 0.06);
  EXPECT_EQ(got.metrics.frame_jitter_us, 120.5);
  EXPECT_EQ(got.metrics.sync_offset_ms, 2.5);
  EXPECT_EQ(got.metrics.sync_completeness, 0.5);
  EXPECT_EQ(got.metrics.timestamp_ns, 1'700'000'000'000'000'123u);
  // A NUL in a name reaches the callback as a blank.
  EXPECT_EQ(got.text, "/GLV1/imu raw|/GLV1/emf_raw_data|");
  const auto& a = got.channels[0];
  EXPECT_EQ(a.channel_id, 2);
  EXPECT_EQ(a.rate_hz, 99.5);
  EXPECT_EQ(a.drop_rate, 0.25);
  // The flag tells a real value from an absent one. An absent value is given as flag 0 and number
  // 0, as the outage of this channel shows below.
  EXPECT_EQ(a.has_ms_since_last_frame, 1);
  EXPECT_EQ(a.ms_since_last_frame, 1500u);
  EXPECT_EQ(a.jitter_us, 40.0);
  EXPECT_EQ(a.healthy, 0);
  EXPECT_EQ(a.has_last_outage_ms, 0);
  EXPECT_EQ(a.last_outage_ms, 0u);
  const auto& b = got.channels[1];
  EXPECT_EQ(b.healthy, 1);
  EXPECT_EQ(b.has_last_outage_ms, 1);
  EXPECT_EQ(b.last_outage_ms, 750u);
  // The monitor's first value was the snapshot before: no channels, NULL.
  const Seen first = metrics_w.calls().front();
  EXPECT_EQ(first.metrics.channels, nullptr);
  EXPECT_EQ(first.metrics.channels_len, 0u);
  // Without any channels, completeness starts at 1 and not at 0.
  EXPECT_EQ(first.metrics.sync_completeness, 1.0);

  ASSERT_TRUE(
      e.alerts
          ->send(RecordingAlert{"frame_drop_rate", "frame_drop_rate = 0.0600 exceeded threshold 0.0500", 0.06, 0.05})
          .ok());
  ASSERT_TRUE(wait_until([&] { return alerts_w.count() >= 1; }));
  // An alert is the first thing this monitor hears, since alerts have no current value to begin
  // with.
  const Seen alert = alerts_w.calls().front();
  EXPECT_EQ(alert.status, KIVO_SUB_MESSAGE);
  EXPECT_EQ(alert.text, "frame_drop_rate|frame_drop_rate = 0.0600 exceeded threshold 0.0500");
  EXPECT_EQ(alert.alert.value, 0.06);
  EXPECT_EQ(alert.alert.threshold, 0.05);

  EXPECT_EQ(kivo_recording_subscription_close(metrics_mon), KIVO_OK);
  EXPECT_EQ(kivo_recording_subscription_close(alerts_mon), KIVO_OK);
  kivo_recording_handle_free(e.handle);
}

TEST(RecordingMonitor, AClosedMonitorIsNeverCalledAgainNotEvenAtTheEnd) {
  Engine e;
  Watcher w;
  KivoRecordingSubscription* mon = watch(e.handle, w, MonitorKind::Status);
  ASSERT_TRUE(wait_until([&] { return w.count() >= 1; }));
  ASSERT_EQ(kivo_recording_subscription_close(mon), KIVO_OK);
  // Taken after the close has returned. From here on the number must stay the same through a
  // status change, a pause and the stop.
  const std::size_t calls = w.count();
  e.status->send_replace(RecordingStatus{42, 3.0, false});
  // The recording goes on: it still answers.
  EXPECT_EQ(kivo_recording_handle_pause(e.handle), KIVO_OK) << last_error_text();
  KivoRecordingSummary summary;
  ASSERT_EQ(kivo_recording_handle_stop(e.handle, &summary), KIVO_OK);
  // The ending of the recording did not reach the closed monitor either.
  EXPECT_EQ(w.count(), calls);
  kivo_recording_summary_free(&summary);
  kivo_recording_handle_free(e.handle);
}

// Calls the API from inside a status callback of `a`, on both its own recording and the unrelated
// `b`. Stopping, freeing and closing are refused for either; pause and resume are refused only for
// the recording whose callback is running.
TEST(RecordingMonitor, TheCallbackRulesInsideAStatusCallback) {
  Engine a;
  Engine b;
  Watcher other;
  KivoRecordingSubscription* other_mon = watch(b.handle, other, MonitorKind::Metrics);
  struct Results {
    std::vector<std::pair<int32_t, std::string>> calls;
    std::string free_error;
    bool done = false;
  } results;
  // Guards `results`, which is written on the monitor's thread and polled by the test.
  std::mutex rm;
  KivoRecordingSubscription* own_mon = nullptr;
  // Guards `own_mon`. The test holds it during the registration, so a callback that comes early
  // waits for the handle to be stored and does not read it half set.
  std::mutex own_m;
  Watcher w;
  w.inside = [&](const Seen& s) {
    // The end of `a` also calls this function, after the calls have been made; it must not start
    // them a second time.
    if (s.status != KIVO_SUB_MESSAGE) return;
    {
      std::lock_guard l(rm);
      // Further status messages do nothing once the results are in.
      if (results.done) return;
    }
    KivoRecordingSubscription* own = nullptr;
    {
      std::lock_guard l(own_m);
      own = own_mon;
    }
    if (own == nullptr) return;  // the registration has not handed it out yet
    std::vector<std::pair<int32_t, std::string>> calls;
    // Notes the last error after successes as well. A successful call leaves the earlier text
    // alone, so the order of the calls below decides which text stands beside each KIVO_OK.
    auto call = [&](int32_t st) { calls.emplace_back(st, last_error_text()); };
    KivoRecordingSummary summary;
    call(kivo_recording_handle_stop(a.handle, &summary));
    call(kivo_recording_handle_stop(b.handle, &summary));
    kivo_recording_handle_free(a.handle);
    // The free returns nothing, so the last error is the only sign that it was refused.
    const std::string free_error = last_error_text();
    call(kivo_recording_subscription_close(other_mon));
    call(kivo_recording_subscription_close(own));
    call(kivo_recording_subscription_close(nullptr));
    call(kivo_recording_handle_pause(a.handle));
    call(kivo_recording_handle_resume(a.handle));
    call(kivo_recording_handle_pause(b.handle));
    call(kivo_recording_handle_resume(b.handle));
    // Locked only after the calls are done, so the test's polling is not held up by them. `done`
    // is set under the same lock as the results, so whoever sees it also sees them complete.
    std::lock_guard l(rm);
    results.calls = std::move(calls);
    results.free_error = free_error;
    results.done = true;
  };
  {
    std::lock_guard l(own_m);
    // Stored under the lock, which the callback takes before it reads the handle.
    own_mon = watch(a.handle, w, MonitorKind::Status);
  }
  a.status->send_replace(RecordingStatus{1, 0.1, false});
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard l(rm);
    return results.done;
  }));

  using P = std::pair<int32_t, std::string>;
  const std::vector<P> expected = {
      {KIVO_ERR_INVALID_ARG, "stop/free from a recording callback is not allowed"},
      {KIVO_ERR_INVALID_ARG, "stop/free from a recording callback is not allowed"},
      {KIVO_ERR_INVALID_ARG, "cannot close a monitor from a recording callback"},
      {KIVO_ERR_INVALID_ARG, "cannot close a monitor from a recording callback"},
      {KIVO_OK, "cannot close a monitor from a recording callback"},  // NULL: 0, last error untouched
      {KIVO_ERR_INVALID_ARG, "recording control from its callback is not allowed"},
      {KIVO_ERR_INVALID_ARG, "recording control from its callback is not allowed"},
      {KIVO_OK, "recording control from its callback is not allowed"},
      {KIVO_OK, "recording control from its callback is not allowed"},
  };
  EXPECT_EQ(results.calls, expected);
  EXPECT_EQ(results.free_error, "free from a recording callback is not allowed");
  {
    std::lock_guard l(b.log->m);
    // The two KIVO_OK answers for `b` were real: its encoder received one pause and one resume.
    EXPECT_EQ(b.log->pauses, 1);
    EXPECT_EQ(b.log->resumes, 1);
  }
  // Nothing was stopped, freed or closed: both recordings and monitors go on.
  EXPECT_EQ(a.stops(), 0);
  EXPECT_EQ(b.stops(), 0);
  // The last member is the timestamp; 7 marks this snapshot so that the wait can recognise it.
  b.metrics->send_replace(RecordingMetrics{{}, 0.5, 0, 0, 1, 7});
  EXPECT_TRUE(wait_until([&] { return other.saw([](const Seen& s) { return s.metrics.timestamp_ns == 7; }); }));
  EXPECT_EQ(kivo_recording_subscription_close(own_mon), KIVO_OK);
  EXPECT_EQ(kivo_recording_subscription_close(other_mon), KIVO_OK);
  // Outside a callback the same free is accepted. Each one stops its recording first, which is why
  // both counts then stand at 1.
  kivo_recording_handle_free(a.handle);
  kivo_recording_handle_free(b.handle);
  EXPECT_EQ(a.stops(), 1);
  EXPECT_EQ(b.stops(), 1);
}

// ---- stop, pause, free ------------------------------------------------------------------------

TEST(RecordingControl, PauseAndResumeReachTheEngineUntilTheStop) {
  Engine e;
  ASSERT_EQ(kivo_recording_handle_pause(e.handle), KIVO_OK) << last_error_text();
  // Needs no wait, as the encoder changes the status before it answers the pause.
  EXPECT_TRUE(e.status->borrow().paused);
  ASSERT_EQ(kivo_recording_handle_resume(e.handle), KIVO_OK) << last_error_text();
  EXPECT_FALSE(e.status->borrow().paused);

  KivoRecordingSummary summary;
  ASSERT_EQ(kivo_recording_handle_stop(e.handle, &summary), KIVO_OK);
  // Frees what the first stop allocated before the same variable is passed to the second.
  kivo_recording_summary_free(&summary);
  EXPECT_EQ(kivo_recording_handle_stop(e.handle, &summary), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "recording is stopping or already stopped");
  EXPECT_EQ(kivo_recording_handle_pause(e.handle), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "recording is stopping or stopped");
  EXPECT_EQ(kivo_recording_handle_resume(e.handle), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "recording is stopping or stopped");
  Watcher w;
  // Starts as a non-null pointer that is never followed, so the check below can tell that a
  // refused registration clears the output and does not merely leave it.
  KivoRecordingSubscription* mon = reinterpret_cast<KivoRecordingSubscription*>(&w);
  EXPECT_EQ(kivo_recording_handle_watch_status(e.handle, &Watcher::callback, &w, &mon), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "recording is not active");
  EXPECT_EQ(mon, nullptr);
  // Of the two stops only the first reached the encoder.
  EXPECT_EQ(e.stops(), 1);
  kivo_recording_handle_free(e.handle);
}

TEST(RecordingControl, AFailedStopIsFinalAndEndsTheMonitorsWithItsText) {
  Engine e(kivo::err(RecordingError::McapFinish{"MCAP write error: no space"}));
  Watcher w;
  KivoRecordingSubscription* mon = watch(e.handle, w, MonitorKind::Status);
  KivoRecordingSummary summary;
  // Fills the record with a pattern, so that the comparison with zeros proves the failed stop
  // cleared every byte, padding included.
  std::memset(&summary, 0xAB, sizeof summary);
  EXPECT_EQ(kivo_recording_handle_stop(e.handle, &summary), KIVO_ERR_IO);
  // The error's own text is put behind the prefix "MCAP finish error: ". The monitor below gets
  // the same full text, as here it hears of the failure from the stop and not from the status.
  EXPECT_EQ(last_error_text(), "MCAP finish error: MCAP write error: no space");
  const std::vector<unsigned char> zeros(sizeof summary, 0);
  EXPECT_EQ(std::memcmp(&summary, zeros.data(), sizeof summary), 0);
  // There is at least one call to look at, since the stop delivers the last one before it returns.
  const Seen last = w.calls().back();
  EXPECT_EQ(last.status, KIVO_SUB_ERROR);
  EXPECT_EQ(last.error, "MCAP finish error: MCAP write error: no space");
  // A failed stop uses up the handle's only stop; it cannot be tried again.
  EXPECT_EQ(kivo_recording_handle_stop(e.handle, &summary), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "recording is stopping or already stopped");
  EXPECT_EQ(kivo_recording_subscription_close(mon), KIVO_OK);
  kivo_recording_handle_free(e.handle);
  // The free after a failed stop sends no further stop to the encoder.
  EXPECT_EQ(e.stops(), 1);
}

TEST(RecordingControl, FreeStopsARunningRecordingAndEndsItsMonitors) {
  Engine e;
  Watcher w;
  KivoRecordingSubscription* mon = watch(e.handle, w, MonitorKind::Status);
  ASSERT_TRUE(wait_until([&] { return w.count() >= 1; }));
  // Does the whole stop before it returns: the checks of the count and of the last call follow
  // without waiting. Only the thread's leaving the kernel's list needs a wait.
  kivo_recording_handle_free(e.handle);
  EXPECT_EQ(e.stops(), 1);
  EXPECT_EQ(w.calls().back().status, KIVO_SUB_ENDED);
  EXPECT_TRUE(wait_until([] { return monitor_threads() == 0; }));
  // The monitor belongs to the caller apart from the recording, so it still has to be closed after
  // the handle is gone.
  EXPECT_EQ(kivo_recording_subscription_close(mon), KIVO_OK);
}

TEST(RecordingControl, AFailedImplicitStopIsLoggedAndTheHandleStillGoes) {
  // In place before the engine is made, so that no record is lost. A free has no return value, and
  // the log is where its failed stop is reported.
  kivo::log::ScopedCapture cap(kivo::log::Level::Warn);
  Engine e(kivo::err(RecordingError::McapFinish{"MCAP write error: no space"}));
  Watcher w;
  KivoRecordingSubscription* mon = watch(e.handle, w, MonitorKind::Status);
  kivo_recording_handle_free(e.handle);
  EXPECT_TRUE(cap->contains(kivo::log::Level::Error, "kivo_sdk_c::recording",
                            "implicit recording stop failed: MCAP finish error: MCAP write error: no space"));
  // An empty text matches any message, so this counts the errors under that target: the failure is
  // logged once.
  EXPECT_EQ(cap->count_containing(kivo::log::Level::Error, "kivo_sdk_c::recording", ""), 1u);
  EXPECT_EQ(w.calls().back().status, KIVO_SUB_ERROR);
  EXPECT_EQ(e.stops(), 1);
  EXPECT_EQ(kivo_recording_subscription_close(mon), KIVO_OK);
}

// One thread is kept in the middle of a stop while another tries to free the same handle. The free
// must be refused, as the stopping thread still uses the object.
TEST(RecordingControl, FreeDuringAnotherThreadsStopFreesNothing) {
  Engine e;
  Watcher w;
  Latch latch;
  // The monitor's last call holds the stop, which waits for the monitor.
  w.inside = [&](const Seen& s) {
    // Holds only the last call, and that is enough to keep the stop from returning.
    if (s.status == KIVO_SUB_ENDED) latch.hold();
  };
  KivoRecordingSubscription* mon = watch(e.handle, w, MonitorKind::Status);
  int32_t stopped = KIVO_ERR_INTERNAL;
  KivoRecordingSummary summary;
  // On a thread of its own, because the stop blocks until the latch opens and the test must act in
  // the meantime.
  std::thread stopper([&] { stopped = kivo_recording_handle_stop(e.handle, &summary); });
  // From here the stop is known to be in progress, so the free below cannot arrive too early or
  // too late.
  latch.wait_holding();
  EXPECT_EQ(e.handle->object->stop_state(), StopState::Stopping);
  kivo_recording_handle_free(e.handle);
  EXPECT_EQ(last_error_text(), "cannot free a stopping recording");
  // Must come before the join; the other way round, the stop would wait for the callback and the
  // test for the stop, without end.
  latch.release();
  stopper.join();
  // `stopped` and `summary` are written by the other thread and may be read only after the join.
  EXPECT_EQ(stopped, KIVO_OK) << last_error_text();
  EXPECT_EQ(summary.messages_written, 187u);
  kivo_recording_summary_free(&summary);
  EXPECT_EQ(kivo_recording_subscription_close(mon), KIVO_OK);
  kivo_recording_handle_free(e.handle);  // now it goes
  EXPECT_EQ(e.stops(), 1);
}

// ---- the summary ------------------------------------------------------------------------------

template <class T>
T at(const KivoRecordingSummary& s, std::size_t offset) {
  // Copies raw bytes from a fixed offset, so the tests pin the record's binary layout as a C
  // caller sees it. Going by member names would not notice a moved field.
  T v;
  std::memcpy(&v, reinterpret_cast<const unsigned char*>(&s) + offset, sizeof v);
  return v;
}

TEST(RecordingSummaryRecord, TheEnginesSummaryInItsPlacesAndFreedToZero) {
  Engine e;
  KivoRecordingSummary s;
  // A byte that the stop failed to write would keep this pattern and spoil the checks on the
  // padding.
  std::memset(&s, 0xCD, sizeof s);
  ASSERT_EQ(kivo_recording_handle_stop(e.handle, &s), KIVO_OK) << last_error_text();
  const RecordingSummary want = two_channel_summary();
  EXPECT_EQ(at<std::uint64_t>(s, 0), want.messages_written);
  EXPECT_EQ(at<std::uint64_t>(s, 8), want.file_size_bytes);
  EXPECT_EQ(at<double>(s, 16), want.duration_s);
  EXPECT_EQ(at<std::uint64_t>(s, 24), want.statistics.total_frames);
  EXPECT_EQ(at<std::uint64_t>(s, 32), want.statistics.total_drops);
  EXPECT_EQ(at<double>(s, 40), want.statistics.frame_drop_rate);
  EXPECT_EQ(at<double>(s, 48), want.statistics.sync_offset_mean_ms);
  EXPECT_EQ(at<double>(s, 56), want.statistics.sync_offset_max_ms);
  EXPECT_EQ(at<double>(s, 64), want.statistics.sync_completeness);
  // Four bytes wide, so four bytes of padding follow to bring the next double to offset 80.
  EXPECT_EQ(at<std::uint32_t>(s, 72), want.statistics.alerts_raised);
  EXPECT_EQ(at<std::uint32_t>(s, 76), 0u);  // padding, zeroed
  // The duration from the statistics, 2.125; the recording's own, 2.25, is the one at offset 16.
  EXPECT_EQ(at<double>(s, 80), want.statistics.duration_s);
  ASSERT_EQ(s.channel_count, 2u);
  ASSERT_NE(s.channels, nullptr);
  EXPECT_EQ(s.channels[0].channel_id, 1);
  EXPECT_STREQ(s.channels[0].name, "/GLV1/emf_raw_data");
  EXPECT_EQ(s.channels[0].message_count, 180u);
  // A name with a NUL byte cannot be a C string: NULL, the rest as usual.
  EXPECT_EQ(s.channels[1].channel_id, 2);
  // Only the name is lost. The monitors treat such a name differently and put a blank in place of
  // the NUL.
  EXPECT_EQ(s.channels[1].name, nullptr);
  EXPECT_EQ(s.channels[1].message_count, 7u);
  std::uint16_t padding[3];
  // The six bytes behind the two-byte channel id, read as three 16-bit values; any bit left set in
  // them would make the combined result nonzero.
  std::memcpy(padding, reinterpret_cast<const unsigned char*>(&s.channels[0]) + 2, sizeof padding);
  EXPECT_EQ(padding[0] | padding[1] | padding[2], 0);

  const std::vector<unsigned char> zeros(sizeof s, 0);
  kivo_recording_summary_free(&s);
  EXPECT_EQ(std::memcmp(&s, zeros.data(), sizeof s), 0);
  // The first free cleared the pointers and the count, so a second one finds nothing to release.
  kivo_recording_summary_free(&s);
  EXPECT_EQ(std::memcmp(&s, zeros.data(), sizeof s), 0);
  kivo_recording_summary_free(nullptr);
  kivo_recording_handle_free(e.handle);
}

TEST(RecordingSummaryRecord, ASummaryWithoutChannelsHasNoArray) {
  RecordingSummary empty;
  empty.messages_written = 0;
  // Wrapped in StopResult explicitly to make it the success answer of the scripted stop.
  Engine e{StopResult(empty)};
  KivoRecordingSummary s;
  ASSERT_EQ(kivo_recording_handle_stop(e.handle, &s), KIVO_OK);
  // No channels gives a null pointer and not an allocation of length zero.
  EXPECT_EQ(s.channels, nullptr);
  EXPECT_EQ(s.channel_count, 0u);
  kivo_recording_summary_free(&s);
  kivo_recording_handle_free(e.handle);
}

// ---- argument checks --------------------------------------------------------------------------

TEST(RecordingArguments, NullArgumentsAndWhatTheyLeaveBehind) {
  KivoRecordingSummary s;
  std::memset(&s, 0xEE, sizeof s);
  // Both arguments are null and the text names the summary, so that one is checked first.
  EXPECT_EQ(kivo_recording_handle_stop(nullptr, nullptr), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "NULL recording summary");
  EXPECT_EQ(kivo_recording_handle_stop(nullptr, &s), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "NULL recording handle");
  const std::vector<unsigned char> zeros(sizeof s, 0);
  // The summary is cleared even when the handle is refused, so a caller may free it whatever the
  // stop returned.
  EXPECT_EQ(std::memcmp(&s, zeros.data(), sizeof s), 0);
  EXPECT_EQ(kivo_recording_handle_pause(nullptr), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "NULL recording handle");
  EXPECT_EQ(kivo_recording_handle_resume(nullptr), KIVO_ERR_INVALID_ARG);
  kivo_recording_handle_free(nullptr);
  kivo_topic_recorder_free(nullptr);

  Engine e;
  Watcher w;
  // Again a non-null marker that is never followed, to show that the refused registrations reset
  // the output.
  KivoRecordingSubscription* mon = reinterpret_cast<KivoRecordingSubscription*>(&w);
  EXPECT_EQ(kivo_recording_handle_watch_alerts(e.handle, &Watcher::callback, &w, nullptr), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "NULL recording subscription output");
  EXPECT_EQ(kivo_recording_handle_watch_metrics(e.handle, nullptr, &w, &mon), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "NULL recording callback");
  // The output is cleared before the callback is checked.
  EXPECT_EQ(mon, nullptr);
  EXPECT_EQ(kivo_recording_handle_watch_status(nullptr, &Watcher::callback, &w, &mon), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "NULL recording handle");

  {
    // Makes the start of a monitor thread fail. `use` puts it in place for this block only, so
    // later tests can start their threads again.
    testing::RefusingThreadStarts refusing(1);
    const ThreadStartsSlot::Use use(monitor_thread_starts(), refusing);
    EXPECT_EQ(kivo_recording_handle_watch_status(e.handle, &Watcher::callback, &w, &mon), KIVO_ERR_INTERNAL);
    EXPECT_TRUE(last_error_text().starts_with("failed to spawn recording monitor: ")) << last_error_text();
    // A thread that could not start leaves no monitor behind, so there is nothing to close.
    EXPECT_EQ(mon, nullptr);
  }
  kivo_recording_handle_free(e.handle);
  // Neither the refused registrations nor the end of the recording reached the callback.
  EXPECT_EQ(w.count(), 0u);
}

TEST(RecordingArguments, AMonitorWhoseGateClosesUnopenedEndsWithoutACall) {
  Watcher w;
  auto [tx, rx] = kivo::rt::watch::channel<RecordingStatus>(RecordingStatus{1, 1.0, false});
  // Never opened in this test. The monitor is given a current status at once, so only the gate
  // keeps it from making its first call.
  auto gate = std::make_shared<StartGate>();
  auto monitor = start_monitor(&w, MonitorSource(std::move(rx)), &Watcher::callback, &w, gate);
  ASSERT_TRUE(monitor.ok());
  // Closed without being opened, which tells the monitor that it is not to run.
  gate->close();
  // Even told that the recording ended, it makes no call.
  (*monitor)->close(MonitorState{MonitorState::Kind::Ended, {}});
  EXPECT_EQ(w.count(), 0u);
}

TEST(RecordingArguments, RecorderOptionsAndChecksThatNeedNoDevice) {
  // Points at its own variable merely to be non-null, so that the check after the refused create
  // can see it cleared.
  KivoTopicRecorder* rec = reinterpret_cast<KivoTopicRecorder*>(&rec);
  EXPECT_EQ(kivo_topic_recorder_create(nullptr, nullptr), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "NULL out_recorder");
  // The first member selects the compression. 1 and 2 are used for Zstd and None below; 3 is
  // outside the range.
  const KivoRecorderOptions bad{3, 0};
  EXPECT_EQ(kivo_topic_recorder_create(&bad, &rec), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "invalid recording compression");
  EXPECT_EQ(rec, nullptr);

  struct Case {
    const KivoRecorderOptions* options;
    kivo_recording::RecordingCompression compression;
    std::uint64_t chunk_size;
  };
  const KivoRecorderOptions zstd{1, 0};
  const KivoRecorderOptions none_small{2, 65536};
  // Null options give Lz4 with 4194304-byte chunks. A chunk size of 0 selects that same default,
  // as the Zstd case shows, while 65536 is taken as it stands.
  for (const Case& c : {Case{nullptr, kivo_recording::RecordingCompression::Lz4, 4194304},
                        Case{&zstd, kivo_recording::RecordingCompression::Zstd, 4194304},
                        Case{&none_small, kivo_recording::RecordingCompression::None, 65536}}) {
    ASSERT_EQ(kivo_topic_recorder_create(c.options, &rec), KIVO_OK);
    EXPECT_EQ(rec->object->compression(), c.compression);
    EXPECT_EQ(rec->object->chunk_size(), c.chunk_size);
    kivo_topic_recorder_free(rec);
  }

  ASSERT_EQ(kivo_topic_recorder_create(nullptr, &rec), KIVO_OK);
  EXPECT_EQ(kivo_topic_recorder_record(nullptr, nullptr, "tf"), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "NULL recorder");
  EXPECT_EQ(kivo_topic_recorder_record(rec, nullptr, nullptr), KIVO_ERR_INVALID_ARG);
  // An empty path is refused before any topic is looked up, and so is a device topic without a
  // device.
  EXPECT_EQ(kivo_topic_recorder_record(rec, nullptr, ""), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "empty topic path");
  EXPECT_EQ(kivo_topic_recorder_record(rec, nullptr, "emf_raw_data"), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "NULL device is only valid for global topics");

  // One more marker that is never followed; a start refused for its recorder must reset it.
  KivoRecordingHandle* h = reinterpret_cast<KivoRecordingHandle*>(&rec);
  EXPECT_EQ(kivo_topic_recorder_start(rec, "/tmp/x.mcap", nullptr), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "NULL out_handle");
  EXPECT_EQ(kivo_topic_recorder_start(nullptr, "/tmp/x.mcap", &h), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "NULL recorder");
  EXPECT_EQ(h, nullptr);
  // The recorder still has no channels, yet the text is about the path: the path is checked before
  // the channels.
  EXPECT_EQ(kivo_topic_recorder_start(rec, "", &h), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "empty output path");
  EXPECT_EQ(kivo_topic_recorder_start(rec, "/tmp/x.mcap", &h), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "no channels registered");

  // Accepted without a device because the topic is global; the refused registrations above have
  // left nothing behind that would collide with it.
  ASSERT_EQ(kivo_topic_recorder_record(rec, nullptr, "tf"), KIVO_OK) << last_error_text();
  EXPECT_EQ(kivo_topic_recorder_record(rec, nullptr, "tf"), KIVO_ERR_INVALID_ARG);
  EXPECT_EQ(last_error_text(), "duplicate channel: tf");
  ASSERT_EQ(kivo_topic_recorder_record(rec, nullptr, "tf_static"), KIVO_OK) << last_error_text();
  // Two channels for three calls: the refused duplicate added none. They are listed in the order
  // of registration.
  const auto channels = rec->object->channels();
  ASSERT_EQ(channels.size(), 2u);
  EXPECT_EQ(channels[0].name, "tf");
  EXPECT_TRUE(channels[0].global);
  EXPECT_EQ(channels[0].schema_id, 0x8004);
  // A global topic belongs to no device, so it carries no serial.
  EXPECT_EQ(channels[0].device_sn, std::nullopt);
  kivo_topic_recorder_free(rec);
}

// ---- the recording errors ---------------------------------------------------------------------

TEST(RecordingErrors, EveryVariantsStatusWithItsTextAsTheLastError) {
  struct Case {
    RecordingError error;
    int32_t status;
  };
  // Each row pairs an error with the status a C caller gets. Errors that wrap an SDK error take
  // the status of the inner one, which is why the two from_sdk rows differ.
  const Case cases[] = {
      {RecordingError::InvalidConfig{"no channels configured"}, KIVO_ERR_INVALID_ARG},
      {RecordingError::ChannelNotFound{"imu"}, KIVO_ERR_NOT_FOUND},
      {RecordingError::DuplicateChannel{"c"}, KIVO_ERR_INVALID_ARG},
      {RecordingError::UnsupportedSchema{0x9001}, KIVO_ERR_UNSUPPORTED},
      {RecordingError::AlreadyRecording{}, KIVO_ERR_INVALID_ARG},
      {RecordingError::NotRecording{}, KIVO_ERR_INVALID_ARG},
      {RecordingError::DiskFull{std::filesystem::path("/data/a.mcap")}, KIVO_ERR_IO},
      {RecordingError::from_os_error(ENOENT), KIVO_ERR_IO},
      {RecordingError::McapWrite{"x"}, KIVO_ERR_IO},
      {RecordingError::McapFinish{"y"}, KIVO_ERR_IO},
      {RecordingError::from_sdk(kivo_sdk::SdkError::Disconnected{}), KIVO_ERR_DISCONNECTED},
      {RecordingError::from_sdk(kivo_sdk::SdkError::PathNotFound{"tf"}), KIVO_ERR_NOT_FOUND},
      {RecordingError::Encode{"bad"}, KIVO_ERR_PROTOCOL},
      {RecordingError::ChannelRecorderFailed{"channel 1 failed"}, KIVO_ERR_INTERNAL},
      {RecordingError::EncoderTaskPanicked{"task 3 panicked"}, KIVO_ERR_INTERNAL},
  };
  // Collects the kinds of error seen, as a set because rows may share one. The size check at the
  // end fails when a new kind is added to RecordingError without a row in the table.
  std::set<std::size_t> variants;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.to_string());
    variants.insert(c.error.index());
    EXPECT_EQ(report_recording_error(c.error), c.status);
    // The text is the error's own, passed on without any addition.
    EXPECT_EQ(last_error_text(), c.error.to_string());
  }
  EXPECT_EQ(variants.size(), RecordingError::kVariantCount);
}

}  // namespace
}  // namespace kivo_sdk_c
