// libkivo_sdk_c_fakehand.so's own part: the process's SDK manager gets a
// first-generation hand driver over FakeHand and FakeGlove as the library
// loads, and the host scripts the fakes through kivo_fakehand.h.
#include "kivo_fakehand.h"

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "hand/fake_hand_services.hpp"
#include "kivo_hand/device/core/object_dictionary.hpp"
#include "kivo_hand/device/wire/pdo_codec.hpp"
#include "kivo_hand/frame/tactile_frame.hpp"
#include "kivo_hand_testing/fake_glove.hpp"
#include "kivo_hand_testing/fake_hand.hpp"
#include "kivo_sdk_c.h"

namespace {

using ::kivo_hand::kJointCount;
using ::kivo_hand::testing::FakeGlove;
using ::kivo_hand::testing::FakeHand;
using kivo_sdk_c::testing::fake_hand_bus;

// What is plugged in, beside the bus the driver reads. Guarded by the bus's
// lock; the glove's frames are sent under it too, so that two presses never
// interleave their bytes.
struct Plugged {
  std::shared_ptr<FakeHand> hand;
  std::unique_ptr<FakeGlove> glove;
  std::array<std::uint32_t, kJointCount> faults{};
  ::kivo_hand::TactileDataFrame image;
};

// Never destroyed: the SDK manager's own teardown at exit may still reach
// the hand.
Plugged& plugged() {
  static auto* p = new Plugged;
  return *p;
}

// Starting and stopping a hand's feedback stream, one caller at a time.
std::mutex& stream_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

// A session still on the hand sees the cable go: every read and write fails
// as a disconnected device's.
void pull_out(FakeHand& hand) {
  hand.stop_pdo_stream();
  hand.fail_writes(::kivo_hand::HandTransportError::Disconnected{});
  hand.fail_reads(::kivo_hand::HandTransportError::Disconnected{});
}

int32_t plug(bool with_glove) {
  auto hand = std::make_shared<FakeHand>();
  hand->load_dictionary();
  kivo_sdk_c::testing::store_product_sn(*hand, kivo_sdk_c::testing::kFakeHandSn);
  std::unique_ptr<FakeGlove> glove;
  if (with_glove) {
    try {
      glove = std::make_unique<FakeGlove>();
    } catch (const std::exception&) {
      return KIVO_ERR_INTERNAL;
    }
  }
  std::lock_guard streams(stream_mutex());
  std::shared_ptr<FakeHand> old_hand;
  std::unique_ptr<FakeGlove> old_glove;
  {
    std::lock_guard lock(fake_hand_bus().m);
    auto& p = plugged();
    old_hand = std::exchange(p.hand, hand);
    old_glove = std::exchange(p.glove, std::move(glove));
    p.faults = {};
    p.image = {};
    p.image.handedness = 1;  // the glove pairs with the right hand
    fake_hand_bus().hand = hand;
    fake_hand_bus().glove_path = p.glove ? std::optional<std::string>(p.glove->path()) : std::nullopt;
  }
  // Outside the lock: their threads end here.
  if (old_hand) pull_out(*old_hand);
  return KIVO_OK;
}

std::shared_ptr<FakeHand> current_hand() {
  std::lock_guard lock(fake_hand_bus().m);
  return plugged().hand;
}

// The services go in before anything can reach the manager.
const bool kInstalled = [] {
  kivo_sdk_c::testing::install_fake_hand_services();
  return plug(true) == KIVO_OK;
}();

}  // namespace

extern "C" {

const char* kivo_fakehand_serial_number(void) noexcept { return kivo_sdk_c::testing::kFakeHandSn; }

int32_t kivo_fakehand_plug(bool with_glove) noexcept { return plug(with_glove); }

void kivo_fakehand_unplug(void) noexcept {
  std::lock_guard streams(stream_mutex());
  std::shared_ptr<FakeHand> hand;
  std::unique_ptr<FakeGlove> glove;
  {
    std::lock_guard lock(fake_hand_bus().m);
    hand = std::move(plugged().hand);
    glove = std::move(plugged().glove);
    fake_hand_bus().hand.reset();
    fake_hand_bus().glove_path.reset();
  }
  if (hand) pull_out(*hand);
}

int32_t kivo_fakehand_stream_feedback(uint32_t period_us) noexcept {
  std::lock_guard streams(stream_mutex());
  auto hand = current_hand();
  if (!hand) return KIVO_ERR_NOT_FOUND;
  hand->stop_pdo_stream();
  if (period_us > 0) {
    hand->start_pdo_stream(::kivo_hand::kPdoReadPositionEffortFaults, std::chrono::microseconds(period_us));
  }
  return KIVO_OK;
}

int32_t kivo_fakehand_set_positions(const float radians[20]) noexcept {
  if (radians == nullptr) return KIVO_ERR_INVALID_ARG;
  auto hand = current_hand();
  if (!hand) return KIVO_ERR_NOT_FOUND;
  std::array<std::int32_t, kJointCount> counts{};
  for (std::size_t k = 0; k < kJointCount; ++k) counts[k] = ::kivo_hand::target_counts(k, radians[k]);
  hand->set_positions(counts);
  return KIVO_OK;
}

int32_t kivo_fakehand_set_fault(uint8_t joint, uint32_t word) noexcept {
  if (joint >= kJointCount) return KIVO_ERR_INVALID_ARG;
  std::lock_guard lock(fake_hand_bus().m);
  auto& p = plugged();
  if (!p.hand) return KIVO_ERR_NOT_FOUND;
  p.faults[joint] = word;
  p.hand->script_faults({p.faults});
  return KIVO_OK;
}

int32_t kivo_fakehand_joint_object(uint8_t joint, uint8_t index, uint8_t sub, uint32_t* out) noexcept {
  if (out == nullptr || joint >= kJointCount) return KIVO_ERR_INVALID_ARG;
  auto hand = current_hand();
  if (!hand) return KIVO_ERR_NOT_FOUND;
  const auto value = hand->object(::kivo_hand::joint_key(joint, {index, sub}));
  if (!value) return KIVO_ERR_NOT_FOUND;
  *out = static_cast<std::uint32_t>(value->value());
  return KIVO_OK;
}

uint64_t kivo_fakehand_target_count(void) noexcept {
  auto hand = current_hand();
  return hand ? hand->targets().size() : 0;
}

int32_t kivo_fakehand_last_target(float radians[20]) noexcept {
  if (radians == nullptr) return KIVO_ERR_INVALID_ARG;
  auto hand = current_hand();
  if (!hand) return KIVO_ERR_NOT_FOUND;
  const auto targets = hand->targets();
  if (targets.empty()) return KIVO_ERR_NOT_FOUND;
  // The command's joint counts follow its two header bytes, little-endian.
  const auto& frame = targets.back();
  for (std::size_t k = 0; k < kJointCount; ++k) {
    std::uint32_t counts = 0;
    for (std::size_t b = 0; b < 4; ++b) counts |= std::uint32_t{frame[2 + 4 * k + b]} << (8 * b);
    radians[k] = static_cast<float>(::kivo_hand::counts_to_radians(k, static_cast<std::int32_t>(counts)));
  }
  return KIVO_OK;
}

int32_t kivo_fakehand_press_taxel(uint16_t taxel, float pressure) noexcept {
  if (taxel >= ::kivo_hand::kTactilePressureCount) return KIVO_ERR_INVALID_ARG;
  std::lock_guard lock(fake_hand_bus().m);
  auto& p = plugged();
  if (!p.glove) return KIVO_ERR_NOT_FOUND;
  p.image.pressures[taxel] = pressure;
  // A glove nobody reads would fill the terminal's buffer; the frame waits
  // for the host to take the one before.
  if (!p.glove->drained()) return KIVO_ERR_TIMEOUT;
  ++p.image.sequence;
  p.image.timestamp_ms += 10;
  p.glove->send(::kivo_hand::testing::encode_tactile_data(p.image));
  return KIVO_OK;
}

}  // extern "C"
