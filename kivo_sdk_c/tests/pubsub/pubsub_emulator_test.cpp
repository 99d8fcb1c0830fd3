// The publish-and-subscribe functions on a device reached through the SDK
// manager: the device emulator on loopback (glove profile, sharing over Zenoh
// off), with one publishable topic added.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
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
#include "kivo_sdk_c.h"
#include "kivo_testing/emulator.hpp"
#include "kivo_testing/sdk_c/own_manager.hpp"
#include "kivo_testing/wait.hpp"

namespace kivo_sdk_c {
namespace {

using kivo_testing::wait_until;
using namespace std::chrono_literals;
namespace manager = kivo_sdk::manager;

struct Frames {
  std::mutex m;
  std::vector<std::uint32_t> seqs;  // header.seq of each decoded frame
  std::vector<std::uint8_t> statuses;
  std::uint64_t lagged = 0;
  std::string lag_text;
  std::string end_text;
  std::atomic<bool> closed{false};
  std::atomic<int> after_close{0};
  std::atomic<bool> hold{false};
  std::atomic<bool> holding{false};

  static void callback(std::uint8_t status, const std::uint8_t* data, std::size_t len, std::uint64_t,
                       std::uint64_t lagged, void* user) {
    auto* f = static_cast<Frames*>(user);
    if (f->closed) ++f->after_close;
    std::unique_lock l(f->m);
    f->statuses.push_back(status);
    if (status == KIVO_SUB_LAGGED) {
      f->lagged += lagged;
      f->lag_text = kivo_last_error();
    }
    if (status == KIVO_SUB_ENDED) f->end_text = kivo_last_error() ? kivo_last_error() : "";
    if (status != KIVO_SUB_MESSAGE) return;
    auto frame = kivo_core::codec::decode_postcard<kivo_core::schemas::TactileFrame>({data, len});
    f->seqs.push_back(frame ? frame->header.seq : ~0u);
    l.unlock();
    if (f->hold) {
      f->holding = true;
      while (f->hold) std::this_thread::sleep_for(1ms);
      f->holding = false;
    }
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

class PubSubOnEmulator : public ::testing::Test {
 protected:
  void SetUp() override {
    auto profile = kivo_devsim::load_profile(std::filesystem::path(KIVO_DEVSIM_PROFILES) / "glove.json");
    ASSERT_TRUE(profile.ok());
    kivo_devsim::ResourceSpec out;
    out.path = "haptics/command";
    out.access = 8;  // publish
    out.schema_id = 0x0001;
    profile->resources.push_back(out);
    sim_ = kivo_testing::start_emulator(kivo_testing::emulator_options(std::move(profile).value()));
    ASSERT_NE(sim_, nullptr);

    manager_ = testing::own_manager(client_);
    manager_->start();
    auto dev = testing::connect_on_loopback(*manager_, *sim_, "emu");
    ASSERT_TRUE(dev.ok()) << dev.error().to_string();
    dev_ = box_handle<KivoDevice>(std::move(dev).value());
  }
  void TearDown() override {
    release_handle(dev_);
    if (manager_) (void)manager_->disconnect("emu", manager::DisconnectReason::UserInitiated);
  }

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
  ASSERT_TRUE(wait_until([&] { return f.messages() >= 20; }, 30s));
  kivo_sub_close(sub);
  f.closed = true;
  std::vector<std::uint32_t> seqs;
  std::vector<std::uint8_t> statuses;
  {
    std::lock_guard l(f.m);
    seqs = f.seqs;
    statuses = f.statuses;
  }
  for (std::size_t i = 1; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], seqs[i - 1] + 1) << "at " << i;
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), KIVO_SUB_ENDED);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), KIVO_SUB_ENDED), 1);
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
  kivo_sub_close(sub);
  std::size_t lines = 0;
  for (const auto& l : capture->lines()) lines += l.message.find("SUBSCRIBE UNTYPED tactile") != std::string::npos;
  EXPECT_EQ(lines, 1u);
}

TEST_F(PubSubOnEmulator, ABurstBeyondTheQueueIsReportedAsLagWithACount) {
  Frames f;
  KivoSubscription* sub = nullptr;
  ASSERT_EQ(kivo_sub_open(dev_, "tactile", &Frames::callback, &f, &sub), KIVO_OK) << kivo_last_error();
  ASSERT_TRUE(wait_until([&] { return f.messages() >= 1; }, 30s));
  // The callback holds the subscription while the device sends far more
  // than its queue holds.
  f.hold = true;
  ASSERT_TRUE(wait_until([&] { return f.holding.load(); }, 30s));
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(sim_->burst("tactile", 250).ok());
    std::this_thread::sleep_for(50ms);
  }
  f.hold = false;
  ASSERT_TRUE(wait_until([&] { return f.saw_lag(); }, 60s));
  const std::size_t before = f.messages();
  EXPECT_TRUE(wait_until([&] { return f.messages() > before; }, 30s));  // the stream goes on
  kivo_sub_close(sub);
  std::lock_guard l(f.m);
  EXPECT_TRUE(f.lag_text.starts_with("subscription lagged, skipped ")) << f.lag_text;
  EXPECT_TRUE(f.lag_text.ends_with(" frame(s)"));
}

TEST_F(PubSubOnEmulator, RemovingTheDeviceEndsTheSubscriptionWithStatusTwo) {
  Frames f;
  KivoSubscription* sub = nullptr;
  ASSERT_EQ(kivo_sub_open(dev_, "tactile", &Frames::callback, &f, &sub), KIVO_OK) << kivo_last_error();
  ASSERT_TRUE(wait_until([&] { return f.messages() >= 1; }, 30s));
  ASSERT_TRUE(manager_->disconnect("emu", manager::DisconnectReason::UserInitiated).ok());
  ASSERT_TRUE(wait_until(
      [&] {
        std::lock_guard l(f.m);
        return !f.statuses.empty() && f.statuses.back() == KIVO_SUB_ENDED;
      },
      30s));
  kivo_sub_close(sub);  // the pump has ended: nothing more
  std::lock_guard l(f.m);
  EXPECT_EQ(std::count(f.statuses.begin(), f.statuses.end(), KIVO_SUB_ENDED), 1);
  EXPECT_EQ(f.statuses.back(), KIVO_SUB_ENDED);
  EXPECT_EQ(f.end_text, "subscription stream disconnected");
}

TEST_F(PubSubOnEmulator, TheRateOfADeviceSubscriptionGoesToTheDevice) {
  Frames f;
  KivoSubscription* sub = nullptr;
  ASSERT_EQ(kivo_sub_open(dev_, "tactile", &Frames::callback, &f, &sub), KIVO_OK) << kivo_last_error();
  std::uint16_t applied = 0;
  ASSERT_EQ(kivo_sub_set_rate(sub, 25, &applied), KIVO_OK) << kivo_last_error();
  EXPECT_EQ(applied, 25);
  EXPECT_EQ(kivo_sub_set_rate(sub, 0, nullptr), KIVO_OK) << kivo_last_error();
  applied = 7;
  EXPECT_EQ(kivo_sub_set_rate(sub, 65536, &applied), KIVO_ERR_INVALID_ARG);
  EXPECT_STREQ(kivo_last_error(), "kivo_sub_set_rate: rate_hz 65536 out of range (0..=65535)");
  EXPECT_EQ(applied, 7);
  kivo_sub_close(sub);
}

// A subscription's callback runs on its pump thread, which may wait on the
// device: a host reads a parameter, sets the rate and opens another
// subscription from there.
struct CallsFromCallback {
  KivoDevice* dev = nullptr;
  std::atomic<KivoSubscription*> sub{nullptr};
  std::atomic<bool> started{false};
  std::atomic<bool> done{false};
  std::vector<std::pair<int32_t, std::string>> results;  // written before done
  KivoSubscription* opened = nullptr;

  static void ignore(std::uint8_t, const std::uint8_t*, std::size_t, std::uint64_t, std::uint64_t, void*) {}
  static void callback(std::uint8_t status, const std::uint8_t*, std::size_t, std::uint64_t, std::uint64_t,
                       void* user) {
    auto* c = static_cast<CallsFromCallback*>(user);
    KivoSubscription* const sub = c->sub.load();
    if (status != KIVO_SUB_MESSAGE || sub == nullptr || c->started.exchange(true)) return;
    auto record = [&](int32_t st) { c->results.emplace_back(st, kivo_last_error() ? kivo_last_error() : ""); };
    std::uint8_t* data = nullptr;
    std::size_t len = 0;
    record(kivo_dev_get(c->dev, "hw_version", &data, &len));
    kivo_buffer_free(data, len);
    std::uint16_t applied = 0;
    record(kivo_sub_set_rate(sub, 25, &applied));
    record(kivo_sub_open(c->dev, "tactile", &ignore, nullptr, &c->opened));
    c->done = true;
  }
};

TEST_F(PubSubOnEmulator, ACallbackMayWaitOnTheDevice) {
  CallsFromCallback c;
  c.dev = dev_;
  KivoSubscription* sub = nullptr;
  ASSERT_EQ(kivo_sub_open(dev_, "tactile", &CallsFromCallback::callback, &c, &sub), KIVO_OK) << kivo_last_error();
  c.sub = sub;
  ASSERT_TRUE(wait_until([&] { return c.done.load(); }));
  const char* names[] = {"kivo_dev_get", "kivo_sub_set_rate", "kivo_sub_open"};
  ASSERT_EQ(c.results.size(), std::size(names));
  for (std::size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(c.results[i].first, KIVO_OK) << names[i] << ": " << c.results[i].second;
  }
  EXPECT_NE(c.opened, nullptr);
  kivo_sub_close(c.opened);
  kivo_sub_close(sub);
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
  EXPECT_EQ(kivo_pub_send(nullptr, nullptr, 0), KIVO_ERR_INVALID_ARG);
  EXPECT_STREQ(kivo_last_error(), "kivo_pub_send: NULL publisher");
  kivo_pub_close(nullptr);
}

TEST(GlobalTopics, NoDeviceGivesAnEmptyListAndNullOutsAreRefused) {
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
