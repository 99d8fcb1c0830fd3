// A minimal hand for the SDO engine's tests: it reads the SDO frames a poll
// step produced and builds the reply payload an object table gives for them
// (reads answered with the stored value, writes stored and acknowledged).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <variant>
#include <vector>

#include "kivo_hand/device/core/hand_frame.hpp"
#include "kivo_hand/device/core/sdo_codec.hpp"
#include "kivo_hand/device/core/sdo_types.hpp"

namespace kivo_hand::testing {

class SdoTestHand {
 public:
  void set(SdoKey key, SdoValue value) {
    std::lock_guard lock(mutex_);
    objects_[key] = value;
  }

  // The reply payload for one request frame; empty when it is no SDO frame.
  std::vector<std::uint8_t> answer(std::span<const std::uint8_t> frame) {
    std::vector<std::uint8_t> reply;
    auto decoded = HandFrame::decode(frame);
    if (!decoded || decoded->type != HandFrame::kTypeSdo) return reply;
    const auto payload = decoded->payload;
    std::lock_guard lock(mutex_);
    for (std::size_t at = 0; at + kSdoEntryHead <= payload.size() && payload[at] != kSdoEndControl;) {
      const std::uint8_t control = payload[at];
      const SdoKey key{static_cast<std::uint16_t>(payload[at + 1] << 8 | payload[at + 2]), payload[at + 3]};
      if (control == kSdoReadControl) {
        const auto it = objects_.find(key);
        if (it != objects_.end()) put_read_ok(reply, key, it->second);
        at += kSdoEntryHead;
        continue;
      }
      std::size_t w = 0;
      while (w < kSdoWidthCodes.size() && kSdoWidthCodes[w].write != control) ++w;
      if (w == kSdoWidthCodes.size()) break;
      const std::size_t size = std::size_t{1} << w;
      std::uint64_t value = 0;
      for (std::size_t i = 0; i < size; ++i) value |= std::uint64_t{payload[at + kSdoEntryHead + i]} << (8 * i);
      objects_[key] = SdoValue::of(static_cast<SdoWidth>(w), value);
      put_head(reply, kSdoWriteOkControl, key);
      at += kSdoEntryHead + size;
    }
    return reply;
  }

  static void put_head(std::vector<std::uint8_t>& out, std::uint8_t control, SdoKey key) {
    out.insert(out.end(),
               {control, static_cast<std::uint8_t>(key.index >> 8), static_cast<std::uint8_t>(key.index), key.sub});
  }
  static void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  static void put_read_ok(std::vector<std::uint8_t>& out, SdoKey key, SdoValue value) {
    put_head(out, kSdoWidthCodes[static_cast<std::size_t>(value.width())].read_ok, key);
    put_le(out, value.value(), value.size());
  }
  // The wire bytes of one reply entry.
  static void put_reply(std::vector<std::uint8_t>& out, const SdoReply& reply) {
    const SdoKey key = reply.key();
    if (const auto* r = std::get_if<SdoReply::ReadOk>(&reply.entry)) {
      put_read_ok(out, key, r->value);
    } else if (const auto* e = std::get_if<SdoReply::ReadErr>(&reply.entry)) {
      put_head(out, kSdoReadErrControl, key);
      put_le(out, e->code, 4);
    } else if (const auto* w = std::get_if<SdoReply::WriteErr>(&reply.entry)) {
      put_head(out, kSdoWriteErrControl, key);
      put_le(out, w->code, 4);
    } else {
      put_head(out, kSdoWriteOkControl, key);
    }
  }

 private:
  std::mutex mutex_;
  std::map<SdoKey, SdoValue> objects_;
};

}  // namespace kivo_hand::testing
