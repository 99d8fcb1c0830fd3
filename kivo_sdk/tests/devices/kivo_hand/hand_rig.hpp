// A first-generation hand composite over FakeHand and, when asked for, a
// tactile glove on a pty pair, with helpers to read its streams.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kivo_core/codec/postcard.hpp"
#include "kivo_hand/device/core/hand_session.hpp"
#include "kivo_hand/device/glove/tactile_glove.hpp"
#include "kivo_hand/transport/serial/tty_serial_transport.hpp"
#include "kivo_hand_testing/fake_glove.hpp"
#include "kivo_hand_testing/fake_hand.hpp"
#include "kivo_sdk/devices/kivo_hand/composite.hpp"
#include "kivo_testing/wait.hpp"

namespace kivo_sdk::devices::kivo_hand::testing {

using Receiver = kivo_client::stream::StreamReceiver;

// The dictionary is loaded into the fake before open_on runs on it. A failed open is recorded as a
// non-fatal test failure and comes back as nullptr, so the caller goes on with a null session.
inline std::unique_ptr<::kivo_hand::HandSession> open_fake_hand(
    const std::shared_ptr<::kivo_hand::testing::FakeHand>& fake) {
  fake->load_dictionary();
  auto session = ::kivo_hand::HandSession::open_on(fake);
  EXPECT_TRUE(session) << session.error().to_string();
  return session ? std::move(*session) : nullptr;
}

// Both steps, opening the serial port at the glove's path and opening the glove on it, fail
// softly: the test failure is recorded and an empty optional returned, which HandRig passes on as
// an unpaired glove.
inline std::optional<::kivo_hand::TactileGlove> open_fake_glove(const ::kivo_hand::testing::FakeGlove& glove) {
  auto port = ::kivo_hand::open_tactile_serial(glove.path());
  EXPECT_TRUE(port) << port.error().to_string();
  if (!port) return std::nullopt;
  auto opened = ::kivo_hand::TactileGlove::open_on(std::move(*port));
  EXPECT_TRUE(opened) << opened.error().to_string();
  if (!opened) return std::nullopt;
  return std::move(*opened);
}

struct HandRig {
  explicit HandRig(bool with_glove) {
    // The fake glove must exist first, because its path() is what open_fake_glove opens.
    if (with_glove) glove.emplace();
    auto session = open_fake_hand(hand);
    std::optional<::kivo_hand::TactileGlove> paired;
    if (glove) {
      if (auto g = open_fake_glove(*glove)) paired.emplace(std::move(*g));
    }
    composite = ZuveZaveComposite::create("HANDSN01", std::move(session), std::move(paired));
  }
  ~HandRig() {
    // Drops the rig's own reference before the fake's stream is stopped; a test still holding a
    // copy of the shared_ptr keeps the composite alive past this point.
    composite.reset();
    hand->stop_pdo_stream();
  }

  std::shared_ptr<::kivo_hand::testing::FakeHand> hand = std::make_shared<::kivo_hand::testing::FakeHand>();
  std::optional<::kivo_hand::testing::FakeGlove> glove;
  std::shared_ptr<ZuveZaveComposite> composite;
};

// The next message of a receiver, decoded; none after `limit`.
template <class T>
std::optional<T> next_message(Receiver& rx, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  std::optional<T> out;
  kivo_testing::wait_until(
      [&] {
        auto got = rx.try_recv();
        // A failed receive counts as "not yet" and is retried until the limit. A message that
        // arrives but does not decode ends the wait with an empty result and a recorded test
        // failure.
        if (!got) return false;
        auto decoded = kivo_core::codec::decode_postcard<T>(**got);
        EXPECT_TRUE(decoded);
        if (decoded) out = std::move(*decoded);
        return true;
      },
      limit);
  return out;
}

// The count is not checked, so a test can also build a command of an unusual length.
// joint_command(3) encodes the positions 0.1, 0.1, 0.1.
inline std::vector<std::uint8_t> joint_command(std::size_t positions, double value = 0.1) {
  kivo_core::schemas::HandJointCommand c;
  c.position.assign(positions, value);
  return kivo_core::codec::encode_postcard(c);
}

}  // namespace kivo_sdk::devices::kivo_hand::testing
