/*
 * Works out which coordinate frame names belong to a hand from its encoded side entry. The entry
 * is first sorted into one of five states, then a constant rule maps that state to a name, and the
 * exported functions differ mainly in the rule they apply. An entry that gives no usable side is
 * not an error for the caller: it costs a warning and yields the rule's fallback name together
 * with Left.
 */
#include "kivo_sdk/devices/kivo_glove/model/hand_side.hpp"

#include <string>

#include "kivo_core/codec/postcard.hpp"
#include "kivo_rt/log.hpp"

namespace kivo_sdk::devices::kivo_glove::model {

namespace {

// Absent is an empty entry, Undecodable one whose bytes do not decode as a string, and Unknown a
// string that decoded but names neither side.
enum class SideState { Absent, Undecodable, Unknown, Left, Right };

struct DecodedSide {
  SideState state;
  std::string detail;  // the decoding error or the unknown text
};

DecodedSide decode(const HandSideEntry& entry) {
  if (!entry) return {SideState::Absent, {}};
  auto text = kivo_core::codec::decode_postcard<std::string>(*entry);
  if (!text.ok()) return {SideState::Undecodable, std::string(kivo_core::codec::to_string(text.error()))};
  // The match is exact and case-sensitive, so "Left" or "left " ends up as Unknown.
  if (text.value() == "left") return {SideState::Left, {}};
  if (text.value() == "right") return {SideState::Right, {}};
  return {SideState::Unknown, std::move(text).value()};
}

// One frame decided from the entry: the left and right names, the fallback
// and the warnings of one consumer (each ends in `tail`, which names the
// fallback).
struct FrameRule {
  std::string_view left;
  std::string_view right;
  // Need not equal `left`: the wrist rule falls back to "l_wrist", while the tx and palm rules use
  // a name without a side prefix.
  std::string_view fallback;
  std::string_view absent;       // whole text before `tail`
  std::string_view undecodable;  // "{}" the decoding error
  std::string_view unknown;      // "{}" the text in double quotes
  std::string_view tail;
};

constexpr FrameRule kTxRule{"l_hand_emf_tx",
                            "r_hand_emf_tx",
                            "hand_emf_tx",
                            "hand_side not available in dep_params",
                            "Failed to deserialize hand_side: {}",
                            "Unknown hand_side value \"{}\"",
                            ", defaulting to Left / \"hand_emf_tx\""};
constexpr FrameRule kTfWristRule{"l_wrist",
                                 "r_wrist",
                                 "l_wrist",
                                 "tf handler: hand_side not available",
                                 "tf handler: failed to deserialize hand_side: {}",
                                 "tf handler: unknown hand_side \"{}\"",
                                 ", falling back to \"l_wrist\""};
constexpr FrameRule kStaticTxRule{"l_hand_emf_tx",
                                  "r_hand_emf_tx",
                                  "hand_emf_tx",
                                  "hand_side not available",
                                  "Failed to deserialize hand_side: {}",
                                  "Unknown hand_side value \"{}\"",
                                  ", falling back to \"hand_emf_tx\""};
constexpr FrameRule kStaticPalmRule{"l_palm_imu_link",
                                    "r_palm_imu_link",
                                    "palm_imu_link",
                                    "hand_side not available",
                                    "Failed to deserialize hand_side: {}",
                                    "Unknown hand_side value \"{}\"",
                                    ", falling back to \"palm_imu_link\""};

struct FrameChoice {
  std::string frame;
  Handedness side;
};

// With kTfWristRule, an entry holding "foo" logs: tf handler: unknown hand_side "foo", falling
// back to "l_wrist". The result is then "l_wrist" with Left.
FrameChoice choose(const HandSideEntry& entry, const FrameRule& rule, std::string_view target) {
  const DecodedSide d = decode(entry);
  switch (d.state) {
    case SideState::Left: return {std::string(rule.left), Handedness::Left};
    case SideState::Right: return {std::string(rule.right), Handedness::Right};
    case SideState::Absent: KIVO_WARN(target, "{}{}", rule.absent, rule.tail); break;
    case SideState::Undecodable:
      // The pattern comes from a field of the rule, so fmt cannot check it at compile time and
      // needs fmt::runtime. Each such pattern must hold exactly the one placeholder that the
      // detail fills.
      KIVO_WARN(target, "{}{}", fmt::format(fmt::runtime(rule.undecodable), d.detail), rule.tail);
      break;
    case SideState::Unknown:
      KIVO_WARN(target, "{}{}", fmt::format(fmt::runtime(rule.unknown), d.detail), rule.tail);
      break;
  }
  // The three warned states meet here, so a Left result alone does not prove that the entry said
  // left.
  return {std::string(rule.fallback), Handedness::Left};
}

}  // namespace

TxFrame emf_tx_frame(const HandSideEntry& entry, std::string_view target) {
  FrameChoice c = choose(entry, kTxRule, target);
  return {std::move(c.frame), c.side};
}

std::string_view wrist_frame(Handedness side) noexcept { return side == Handedness::Right ? "r_wrist" : "l_wrist"; }

std::string tf_wrist_frame(const HandSideEntry& entry) { return choose(entry, kTfWristRule, kSharedTarget).frame; }

// The entry is decoded once per rule, so an unusable entry logs two warnings, one for each
// fallback name.
StaticFrames tf_static_frames(const HandSideEntry& entry) {
  std::string tx = choose(entry, kStaticTxRule, kSharedTarget).frame;
  return {std::move(tx), choose(entry, kStaticPalmRule, kSharedTarget).frame};
}

}  // namespace kivo_sdk::devices::kivo_glove::model
