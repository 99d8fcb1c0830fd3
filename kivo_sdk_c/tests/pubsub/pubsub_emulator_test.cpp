// The publish-and-subscribe functions on a device reached through the SDK
// manager: the device emulator on loopback (glove profile, sharing over Zenoh
// off), with one publishable topic added.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "device/handle.hpp"
#include "frame/handle.hpp"
#include "kivo_client/manager/client_manager.hpp"
#include "kivo_core/codec/postcard.hpp"
#include "kivo_core/schemas/records.hpp"
#include "kivo_devsim/device.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/devices/device_kinds.hpp"
#include "kivo_sdk/hub/hub.hpp"
#include "kivo_sdk/manager/client_access.hpp"
#include "kivo_sdk/manager/sdk_manager.hpp"
#include "kivo_sdk/stream_stats/stream_stats.hpp"
#include "kivo_sdk_c.h"
#include "kivo_testing/emulator.hpp"
#include "kivo_testing/sdk_c/own_manager.hpp"
#include "kivo_testing/wait.hpp"

namespace kivo_sdk_c {
namespace {

using kivo_testing::wait_until;
using namespace std::chrono_literals;
namespace manager = kivo_sdk::manager;

// Closes the subscription when the test leaves, on every path (a failed
// ASSERT included), so no callback outlives the state it writes to.
using OpenSubscription = std::unique_ptr<KivoSubscription, decltype(&kivo_sub_close)>;

// Declare the result after the state its callback uses: locals are destroyed in reverse order, so
// the subscription closes while that state still exists.
OpenSubscription owned(KivoSubscription* sub) { return {sub, &kivo_sub_close}; }

// What the callback records for the test thread to read. m guards the records and hold_m guards
// the hold flags; they are separate so that the test can still read the records while a callback
// is blocked.
struct Frames {
  std::mutex m;
  std::vector<std::uint32_t> seqs;  // header.seq of each decoded frame
  std::vector<std::uint8_t> statuses;
  std::uint64_t lagged = 0;
  std::uint64_t last_lag = 0;  // the count of the latest lag status
  std::string lag_text;
  std::string end_text;
  // Set by the test once the close has returned. A callback that starts after that counts itself
  // in after_close, which must stay at zero.
  std::atomic<bool> closed{false};
  std::atomic<int> after_close{0};

  // While held, the next frame's callback blocks until release().
  std::mutex hold_m;
  std::condition_variable hold_cv;
  // hold is the test's request, and holding is the callback's answer that it is now blocked. A
  // test waits for the answer before relying on the pump being stopped.
  bool hold = false;
  bool holding = false;

  // Runs for messages, lag reports and the end alike. Every status is recorded, but only a message
  // has a frame to decode and can be held.
  static void callback(std::uint8_t status, const std::uint8_t* data, std::size_t len, std::uint64_t,
                       std::uint64_t lagged, void* user) {
    auto* f = static_cast<Frames*>(user);
    if (f->closed) ++f->after_close;
    std::unique_lock l(f->m);
    f->statuses.push_back(status);
    if (status == KIVO_SUB_LAGGED) {
      // Lag can be reported more than once, so the counts are summed here, while last_lag keeps
      // the one that belongs to the latest text.
      f->lagged += lagged;
      f->last_lag = lagged;
      // Copied inside the callback, so that the test can compare the text after later calls have
      // run.
      f->lag_text = kivo_last_error();
    }
    if (status == KIVO_SUB_ENDED) f->end_text = kivo_last_error() ? kivo_last_error() : "";
    if (status != KIVO_SUB_MESSAGE) return;
    auto frame = kivo_core::codec::decode_postcard<kivo_core::schemas::TactileFrame>({data, len});
    // A frame that does not decode is stored as the largest 32-bit value. It still counts as a
    // message, but it breaks the check for consecutive numbers.
    f->seqs.push_back(frame ? frame->header.seq : ~0u);
    // The records are unlocked before the possible wait below. Otherwise messages() and saw_lag()
    // would block for as long as the frame is held.
    l.unlock();
    std::unique_lock h(f->hold_m);
    if (!f->hold) return;
    f->holding = true;
    // The predicate is tested under hold_m, so a release that comes before the wait is not missed
    // and a spurious wakeup does not let the callback go.
    f->hold_cv.wait(h, [f] { return !f->hold; });
    f->holding = false;
  }
  // The request stays set until release(), so it catches the next message whenever that arrives.
  // Lag and end reports return earlier in the callback and are never held.
  void hold_next() {
    std::lock_guard h(hold_m);
    hold = true;
  }
  bool is_holding() {
    std::lock_guard h(hold_m);
    return holding;
  }
  void release() {
    {
      std::lock_guard h(hold_m);
      hold = false;
    }
    hold_cv.notify_all();
  }
  std::size_t messages() {
    std::lock_guard l(m);
    return seqs.size();
  }
  bool saw_lag() {
    std::lock_guard l(m);
    return lagged > 0;
  }
};

// Each test gets its own emulator, manager and connected device. The handle dev_ is what a C host
// would hold, while the tests use sim_ and manager_ to act on the other side.
class PubSubOnEmulator : public ::testing::Test {
 protected:
  void SetUp() override {
    auto profile = kivo_devsim::load_profile(std::filesystem::path(KIVO_DEVSIM_PROFILES) / "glove.json");
    ASSERT_TRUE(profile.ok());
    kivo_devsim::ResourceSpec out;
    out.path = "haptics/command";
    out.access = 8;  // publish
    out.schema_id = 0x0001;
    // The topic has to be added before the emulator starts, because the profile is moved into its
    // options below.
    profile->resources.push_back(out);
    sim_ = kivo_testing::start_emulator(kivo_testing::emulator_options(std::move(profile).value()));
    ASSERT_NE(sim_, nullptr);

    manager_ = testing::own_manager(client_);
    manager_->start();
    auto dev = testing::connect_on_loopback(*manager_, *sim_, "emu");
    ASSERT_TRUE(dev.ok()) << dev.error().to_string();
    // Boxes the C++ device as the opaque handle of the C API. release_handle in TearDown is the
    // counterpart.
    dev_ = box_handle<KivoDevice>(std::move(dev).value());
  }
  // GoogleTest runs this even after a failed ASSERT in SetUp, so the manager may not exist yet.
  // The result of the disconnect is dropped because a test may already have removed "emu" itself.
  void TearDown() override {
    release_handle(dev_);
    if (manager_) (void)manager_->disconnect("emu", manager::DisconnectReason::UserInitiated);
  }

  // Members are destroyed from the last to the first, so the manager goes before the client it was
  // given, and the emulator goes last.
  std::unique_ptr<kivo_devsim::Device> sim_;
  kivo_client::ClientManager client_;
  manager::SdkManager::Ptr manager_;
  KivoDevice* dev_ = nullptr;
};

TEST_F(PubSubOnEmulator, ASubscriptionReceivesFramesInOrderAndNothingAfterClose) {
  Frames f;
  KivoSubscription* sub = nullptr;
  ASSERT_EQ(kivo_sub_open(dev_, "tactile", &Frames::callback, &f, &sub), KIVO_OK) << kivo_last_error();
  ASSERT_NE(sub, nullptr);
  auto open = owned(sub);
  ASSERT_TRUE(wait_until([&] { return f.messages() >= 20; }, 30s));
  // Closing returns only when no callback is running, so setting closed afterwards cannot count a
  // frame that was still in progress.
  open.reset();
  f.closed = true;
  std::vector<std::uint32_t> seqs;
  std::vector<std::uint8_t> statuses;
  {
    std::lock_guard l(f.m);
    seqs = f.seqs;
    statuses = f.statuses;
  }
  // Each sequence number must be one more than the one before, which rules out lost, repeated and
  // reordered frames alike.
  for (std::size_t i = 1; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], seqs[i - 1] + 1) << "at " << i;
  ASSERT_FALSE(statuses.empty());
  // The end is also reported when the host closes the subscription itself, exactly once and after
  // every other status.
  EXPECT_EQ(statuses.back(), KIVO_SUB_ENDED);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), KIVO_SUB_ENDED), 1);
  // Leaves time for a stray callback to show up before the counter is read.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(f.after_close.load(), 0);
  // The hub let go of the stream.
  EXPECT_TRUE(wait_until(
      [&] {
        for (const auto& s : sim_->streams()) {
          if (s.path == "tactile") return false;
        }
        return true;
      },
      30s));
}

TEST_F(PubSubOnEmulator, OpeningASubscriptionWritesOneParameterLogLine) {
  ::kivo::log::ScopedCapture capture;
  Frames f;
  KivoSubscription* sub = nullptr;
  ASSERT_EQ(kivo_sub_open(dev_, "tactile", &Frames::callback, &f, &sub), KIVO_OK) << kivo_last_error();
  // The temporary owner closes the subscription at once; opening it is all this test needs. Each
  // captured line that contains the text adds one to the sum below.
  owned(sub).reset();
  std::size_t lines = 0;
  for (const auto& l : capture->lines()) lines += l.message.find("SUBSCRIBE UNTYPED tactile") != std::string::npos;
  EXPECT_EQ(lines, 1u);
}

// Blocks the callback, lets the SDK forward more frames than the queue holds, then releases it and
// expects a lag report, after which messages continue.
TEST_F(PubSubOnEmulator, ABurstBeyondTheQueueIsReportedAsLagWithACount) {
  // The frames a subscription's queue holds for a receiver that has not
  // taken them yet.
  constexpr std::uint64_t kQueueCapacity = 1024;
  Frames f;
  KivoSubscription* sub = nullptr;
  ASSERT_EQ(kivo_sub_open(dev_, "tactile", &Frames::callback, &f, &sub), KIVO_OK) << kivo_last_error();
  auto open = owned(sub);
  // Released before the subscription closes, on every path: the close waits
  // for the callback.
  const std::unique_ptr<Frames, void (*)(Frames*)> held(&f, [](Frames* frames) { frames->release(); });
  ASSERT_TRUE(wait_until([&] { return f.messages() >= 1; }, 30s));
  // The callback holds the subscription while the device sends more than its
  // queue holds. Datagrams may be lost on the way (a loaded host drops them
  // at the socket), so the device sends until the SDK has forwarded more than
  // the queue's capacity past the held frame.
  f.hold_next();
  // The counter is read only once the callback is blocked, so that the frames counted from there
  // on pile up behind the held one.
  ASSERT_TRUE(wait_until([&] { return f.is_holding(); }, 30s));
  // The SDK's counters for this device and topic. They show what was forwarded, whatever the
  // callback has taken.
  const auto forwarded = kivo_sdk::stream_stats::stream_stats_for(sim_->profile().serial_number, "tactile");
  const std::uint64_t base = forwarded->received();
  // If base is 40, the target is 40 + 1024 + 2 = 1066, which is past what the queue can hold
  // behind the held frame.
  const std::uint64_t target = base + kQueueCapacity + 2;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  // A round sends 250 frames, so with none lost five rounds give 1250, more than the 1026 needed.
  // The time limit ends the loop on a host that keeps dropping them.
  while (forwarded->received() < target && std::chrono::steady_clock::now() < give_up) {
    ASSERT_TRUE(sim_->burst("tactile", 250).ok());
    (void)wait_until([&] { return forwarded->received() >= target; }, 100ms);
  }
  // Tells a burst that never got through apart from a lag that was not reported.
  ASSERT_GE(forwarded->received(), target) << "the SDK did not forward a burst beyond the queue";
  f.release();
  ASSERT_TRUE(wait_until([&] { return f.saw_lag(); }, 30s));
  const std::size_t before = f.messages();
  EXPECT_TRUE(wait_until([&] { return f.messages() > before; }, 30s));  // the stream goes on
  open.reset();
  std::lock_guard l(f.m);
  // No more skipped than were forwarded behind the held frame, and the text
  // gives the count the callback had.
  EXPECT_LE(f.lagged, forwarded->received() - base + 1);
  EXPECT_EQ(f.lag_text, "subscription lagged, skipped " + std::to_string(f.last_lag) + " frame(s)");
}

// Here the end comes from the device side. The later close must not report a second end, and the
// text read in the callback names the disconnect as the reason.
TEST_F(PubSubOnEmulator, RemovingTheDeviceEndsTheSubscriptionWithStatusTwo) {
  Frames f;
  KivoSubscription* sub = nullptr;
  ASSERT_EQ(kivo_sub_open(dev_, "tactile", &Frames::callback, &f, &sub), KIVO_OK) << kivo_last_error();
  auto open = owned(sub);
  ASSERT_TRUE(wait_until([&] { return f.messages() >= 1; }, 30s));
  ASSERT_TRUE(manager_->disconnect("emu", manager::DisconnectReason::UserInitiated).ok());
  ASSERT_TRUE(wait_until(
      [&] {
        std::lock_guard l(f.m);
        return !f.statuses.empty() && f.statuses.back() == KIVO_SUB_ENDED;
      },
      30s));
  open.reset();  // the pump has ended: nothing more
  std::lock_guard l(f.m);
  EXPECT_EQ(std::count(f.statuses.begin(), f.statuses.end(), KIVO_SUB_ENDED), 1);
  EXPECT_EQ(f.statuses.back(), KIVO_SUB_ENDED);
  EXPECT_EQ(f.end_text, "subscription stream disconnected");
}

TEST_F(PubSubOnEmulator, TheRateOfADeviceSubscriptionGoesToTheDevice) {
  Frames f;
  KivoSubscription* sub = nullptr;
  ASSERT_EQ(kivo_sub_open(dev_, "tactile", &Frames::callback, &f, &sub), KIVO_OK) << kivo_last_error();
  auto open = owned(sub);
  std::uint16_t applied = 0;
  ASSERT_EQ(kivo_sub_set_rate(sub, 25, &applied), KIVO_OK) << kivo_last_error();
  EXPECT_EQ(applied, 25);
  // Zero is an accepted rate, and the out pointer for the applied rate may be null.
  EXPECT_EQ(kivo_sub_set_rate(sub, 0, nullptr), KIVO_OK) << kivo_last_error();
  applied = 7;
  // 65536 is one more than 16 bits can hold. It has to be refused, not cut down to 0, which would
  // be a valid rate, and applied keeps its 7.
  EXPECT_EQ(kivo_sub_set_rate(sub, 65536, &applied), KIVO_ERR_INVALID_ARG);
  EXPECT_STREQ(kivo_last_error(), "kivo_sub_set_rate: rate_hz 65536 out of range (0..=65535)");
  EXPECT_EQ(applied, 7);
}

// A subscription's callback runs on its pump thread, which may wait on the
// device: a host reads a parameter, sets the rate and opens another
// subscription from there.
struct CallsFromCallback {
  KivoDevice* dev = nullptr;
  // Null until the test has stored the pointer that kivo_sub_open returned. Frames may arrive
  // before that, and the callback passes over them.
  std::atomic<KivoSubscription*> sub{nullptr};
  std::atomic<bool> started{false};
  std::atomic<bool> done{false};
  std::vector<std::pair<int32_t, std::string>> results;  // written before done
  KivoSubscription* opened = nullptr;

  // After the subscription whose callback opened it has closed.
  ~CallsFromCallback() { kivo_sub_close(opened); }

  // Callback of the nested subscription, which is opened with a null user pointer, so it must not
  // use its arguments.
  static void ignore(std::uint8_t, const std::uint8_t*, std::size_t, std::uint64_t, std::uint64_t, void*) {}
  static void callback(std::uint8_t status, const std::uint8_t*, std::size_t, std::uint64_t, std::uint64_t,
                       void* user) {
    auto* c = static_cast<CallsFromCallback*>(user);
    KivoSubscription* const sub = c->sub.load();
    // The order matters: the exchange comes last, so a frame that arrives before sub is set does
    // not use up the single run.
    if (status != KIVO_SUB_MESSAGE || sub == nullptr || c->started.exchange(true)) return;
    // Takes the error text right after each call, before the next one can replace it.
    auto record = [&](int32_t st) { c->results.emplace_back(st, kivo_last_error() ? kivo_last_error() : ""); };
    std::uint8_t* data = nullptr;
    std::size_t len = 0;
    record(kivo_dev_get(c->dev, "hw_version", &data, &len));
    kivo_buffer_free(data, len);
    std::uint16_t applied = 0;
    record(kivo_sub_set_rate(sub, 25, &applied));
    record(kivo_sub_open(c->dev, "tactile", &ignore, nullptr, &c->opened));
    // Set after all results are written, so a test that sees it true can read results and opened
    // without a lock.
    c->done = true;
  }
};

TEST_F(PubSubOnEmulator, ACallbackMayWaitOnTheDevice) {
  CallsFromCallback c;
  c.dev = dev_;
  KivoSubscription* sub = nullptr;
  ASSERT_EQ(kivo_sub_open(dev_, "tactile", &CallsFromCallback::callback, &c, &sub), KIVO_OK) << kivo_last_error();
  auto open = owned(sub);
  c.sub = sub;
  // If one of the calls blocked the pump thread for good, done would stay false and this wait
  // would fail.
  ASSERT_TRUE(wait_until([&] { return c.done.load(); }, 30s));
  const char* names[] = {"kivo_dev_get", "kivo_sub_set_rate", "kivo_sub_open"};
  ASSERT_EQ(c.results.size(), std::size(names));
  for (std::size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(c.results[i].first, KIVO_OK) << names[i] << ": " << c.results[i].second;
  }
  EXPECT_NE(c.opened, nullptr);
  // The pointer is cleared as it is closed, so the destructor of c does not close the same
  // subscription again.
  kivo_sub_close(std::exchange(c.opened, nullptr));
  open.reset();
}

TEST_F(PubSubOnEmulator, UnknownAndGlobalPathsAreRefused) {
  Frames f;
  KivoSubscription* sub = nullptr;
  EXPECT_EQ(kivo_sub_open(dev_, "no/such/topic", &Frames::callback, &f, &sub), KIVO_ERR_NOT_FOUND);
  EXPECT_STREQ(kivo_last_error(), "kivo_sub_open: path 'no/such/topic' not found in device or global topics");
  EXPECT_EQ(sub, nullptr);
}

TEST_F(PubSubOnEmulator, ANativeLinkRefusesToPublishAndSendsNothing) {
  KivoPublisher* pub = nullptr;
  // The device client's refusal, as the SDK converts it.
  EXPECT_EQ(kivo_pub_open(dev_, "haptics/command", &pub), KIVO_ERR_INTERNAL);
  EXPECT_STREQ(kivo_last_error(), "Internal error: Protocol error: publish_raw only supported on Zenoh backend");
  EXPECT_EQ(pub, nullptr);
  // The topic is known but not publishable, and this is answered with a different status from the
  // refusal of the link above.
  EXPECT_EQ(kivo_pub_open(dev_, "tactile", &pub), KIVO_ERR_UNSUPPORTED);  // no publish access
  EXPECT_EQ(pub, nullptr);
  EXPECT_TRUE(sim_->published().empty());
  // streams() gives a new vector at each call: one copy for both ends.
  const auto streams = sim_->streams();
  EXPECT_TRUE(std::none_of(streams.begin(), streams.end(), [](const auto& s) { return s.publish; }));
}

TEST_F(PubSubOnEmulator, PublisherArgumentsAreCheckedFirst) {
  KivoPublisher* pub = nullptr;
  EXPECT_EQ(kivo_pub_open(dev_, "haptics/command", nullptr), KIVO_ERR_INVALID_ARG);
  EXPECT_STREQ(kivo_last_error(), "kivo_pub_open: NULL out_pub");
  EXPECT_EQ(kivo_pub_open(nullptr, "haptics/command", &pub), KIVO_ERR_INVALID_ARG);
  EXPECT_STREQ(kivo_last_error(), "kivo_pub_open: NULL device");
  // Publisher, data and length are all empty here, and the publisher is the one reported.
  EXPECT_EQ(kivo_pub_send(nullptr, nullptr, 0), KIVO_ERR_INVALID_ARG);
  EXPECT_STREQ(kivo_last_error(), "kivo_pub_send: NULL publisher");
  kivo_pub_close(nullptr);
}

TEST(GlobalTopics, NoDeviceGivesAnEmptyListAndNullOutsAreRefused) {
  // Both start with values an empty result would not have. The successful call must set the count
  // to 0, and the pointer it returns goes back to the free function with that count.
  KivoTopicInfo* topics = reinterpret_cast<KivoTopicInfo*>(0x1);
  size_t count = 99;
  EXPECT_EQ(kivo_list_global_topics(nullptr, &count), KIVO_ERR_INVALID_ARG);
  EXPECT_STREQ(kivo_last_error(), "kivo_list_global_topics: NULL out parameter");
  EXPECT_EQ(kivo_list_global_topics(&topics, nullptr), KIVO_ERR_INVALID_ARG);
  ASSERT_EQ(kivo_list_global_topics(&topics, &count), KIVO_OK);
  EXPECT_NE(topics, nullptr);  // the empty list's sentinel, never read
  EXPECT_EQ(count, 0u);
  kivo_topic_array_free(topics, count);
}

TEST(GlobalTopics, AGlobalTopicNoDeviceServesIsNotFoundWithoutAHandle) {
  // Static because the callback is a plain function pointer: the lambda may not capture, so it
  // could not reach a local counter.
  static int calls = 0;
  KivoSubscription* sub = nullptr;
  const auto cb = [](std::uint8_t, const std::uint8_t*, std::size_t, std::uint64_t, std::uint64_t, void*) { ++calls; };
  EXPECT_EQ(kivo_sub_open(nullptr, "tf", cb, nullptr, &sub), KIVO_ERR_NOT_FOUND);
  EXPECT_STREQ(kivo_last_error(),
               "kivo_sub_open: path 'tf' not found in global topics, and no device handle was provided to look up "
               "device-scope topics");
  EXPECT_EQ(sub, nullptr);
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace kivo_sdk_c
