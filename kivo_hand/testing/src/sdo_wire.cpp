/*
 * Parses SDO requests packed back to back in a frame payload, and appends replies that open with
 * the same head: control byte, index high byte first, subindex. Values follow the head low byte
 * first. A position in kSdoWidthCodes doubles as the SdoWidth value, which ties the parser to the
 * reply writer.
 */
#include "kivo_hand_testing/sdo_wire.hpp"

#include "kivo_hand/device/wire/sdo_codec.hpp"

namespace kivo_hand::testing {

namespace {

void put_head(std::vector<std::uint8_t>& out, std::uint8_t control, SdoKey key) {
  out.insert(out.end(),
             {control, static_cast<std::uint8_t>(key.index >> 8), static_cast<std::uint8_t>(key.index), key.sub});
}

void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

std::vector<SdoRequest> parse_sdo_requests(std::span<const std::uint8_t> payload) {
  std::vector<SdoRequest> out;
  std::size_t at = 0;
  // A tail too short for an entry head ends the parse just as the end control does.
  while (at + kSdoEntryHead <= payload.size() && payload[at] != kSdoEndControl) {
    const std::uint8_t control = payload[at];
    const SdoKey key{static_cast<std::uint16_t>(payload[at + 1] << 8 | payload[at + 2]), payload[at + 3]};
    if (control == kSdoReadControl) {
      out.push_back({key, std::nullopt});
      at += kSdoEntryHead;
      continue;
    }
    std::size_t w = 0;
    while (w < kSdoWidthCodes.size() && kSdoWidthCodes[w].write != control) ++w;
    // An unknown control gives no entry length, so parsing cannot skip it and stops with what it
    // has.
    if (w == kSdoWidthCodes.size()) break;
    // Table position w means 2^w value bytes, so w = 2 reads four.
    const std::size_t size = std::size_t{1} << w;
    if (at + kSdoEntryHead + size > payload.size()) break;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) value |= std::uint64_t{payload[at + kSdoEntryHead + i]} << (8 * i);
    out.push_back({key, SdoValue::of(static_cast<SdoWidth>(w), value)});
    at += kSdoEntryHead + size;
  }
  return out;
}

void put_sdo_reply(std::vector<std::uint8_t>& out, const SdoReply& reply) {
  const SdoKey key = reply.key();
  if (const auto* r = std::get_if<SdoReply::ReadOk>(&reply.entry)) {
    put_head(out, kSdoWidthCodes[static_cast<std::size_t>(r->value.width())].read_ok, key);
    put_le(out, r->value.value(), r->value.size());
  } else if (const auto* e = std::get_if<SdoReply::ReadErr>(&reply.entry)) {
    put_head(out, kSdoReadErrControl, key);
    // Error codes take four bytes whatever the object's width.
    put_le(out, e->code, 4);
  } else if (const auto* w = std::get_if<SdoReply::WriteErr>(&reply.entry)) {
    put_head(out, kSdoWriteErrControl, key);
    put_le(out, w->code, 4);
  } else {
    put_head(out, kSdoWriteOkControl, key);
  }
}

}  // namespace kivo_hand::testing
