/*
 * Builds SDO request entries and parses the reply entries packed into one payload. An entry starts
 * with a control byte, the index high byte first, and the sub-index; values and error codes follow
 * low byte first. The control byte alone decides an entry's kind and length, so the parser can
 * step from one entry to the next without separators.
 */
#include "kivo_hand/device/wire/sdo_codec.hpp"

#include <optional>

namespace kivo_hand {

namespace {

enum class ReplyKind : std::uint8_t { ReadOk, ReadErr, WriteOk, WriteErr };

struct ReplyLayout {
  ReplyKind kind;
  SdoWidth width;    // ReadOk only
  std::size_t size;  // the whole entry
};

std::optional<ReplyLayout> reply_layout(std::uint8_t control) noexcept {
  switch (control) {
    case kSdoWriteOkControl: return ReplyLayout{ReplyKind::WriteOk, SdoWidth::U8, kSdoEntryHead};
    // The U8 width is a filler for kinds that carry no value; the 4 extra bytes are the error
    // code.
    case kSdoWriteErrControl: return ReplyLayout{ReplyKind::WriteErr, SdoWidth::U8, kSdoEntryHead + 4};
    case kSdoReadErrControl: return ReplyLayout{ReplyKind::ReadErr, SdoWidth::U8, kSdoEntryHead + 4};
    default: break;
  }
  for (std::size_t w = 0; w < kSdoWidthCodes.size(); ++w) {
    // A row's position in kSdoWidthCodes doubles as its SdoWidth value, so the table and the enum
    // must keep the same order.
    if (kSdoWidthCodes[w].read_ok == control) {
      const auto width = static_cast<SdoWidth>(w);
      return ReplyLayout{ReplyKind::ReadOk, width, kSdoEntryHead + SdoValue::of(width, 0).size()};
    }
  }
  return std::nullopt;
}

std::uint64_t read_le(const std::uint8_t* p, std::size_t n) noexcept {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

SdoRequestEntry entry_head(std::uint8_t control, SdoKey key) noexcept {
  SdoRequestEntry e;
  e.bytes[0] = control;
  // The index goes out high byte first, unlike values: 0x2001 is sent as 20 01.
  e.bytes[1] = static_cast<std::uint8_t>(key.index >> 8);
  e.bytes[2] = static_cast<std::uint8_t>(key.index);
  e.bytes[3] = key.sub;
  e.size = kSdoEntryHead;
  return e;
}

}  // namespace

SdoRequestEntry sdo_read_request(SdoKey key) noexcept { return entry_head(kSdoReadControl, key); }

SdoRequestEntry sdo_write_request(SdoKey key, SdoValue value) noexcept {
  SdoRequestEntry e = entry_head(kSdoWidthCodes[static_cast<std::size_t>(value.width())].write, key);
  // Appends value.size() bytes, lowest first, and grows e.size with them: a two-byte 0x1234 adds
  // 34 12.
  for (std::size_t i = 0; i < value.size(); ++i)
    e.bytes[e.size++] = static_cast<std::uint8_t>(value.value() >> (8 * i));
  return e;
}

// Stops at the end control byte or at the end of the payload; an empty payload gives an empty
// list. One bad entry fails the whole payload, and replies already parsed are dropped.
kivo::Result<std::vector<SdoReply>, SdoEntryError> parse_sdo_replies(std::span<const std::uint8_t> payload) {
  std::vector<SdoReply> replies;
  std::size_t offset = 0;
  while (offset < payload.size()) {
    const std::uint8_t control = payload[offset];
    if (control == kSdoEndControl) break;
    const auto layout = reply_layout(control);
    if (!layout) return kivo::err(SdoEntryError(SdoEntryError::UnknownControl{control, offset}));
    // Comparing with the bytes left, before any field is read, keeps all later accesses inside the
    // payload. The subtraction can't wrap because offset is below the size here.
    if (layout->size > payload.size() - offset) {
      return kivo::err(SdoEntryError(SdoEntryError::TruncatedEntry{control, offset}));
    }
    const std::uint8_t* p = payload.data() + offset;
    const auto index = static_cast<std::uint16_t>(p[1] << 8 | p[2]);
    const std::uint8_t sub = p[3];
    const std::uint8_t* rest = p + kSdoEntryHead;
    switch (layout->kind) {
      case ReplyKind::ReadOk: {
        const SdoValue value = SdoValue::of(layout->width, read_le(rest, layout->size - kSdoEntryHead));
        replies.push_back({SdoReply::ReadOk{index, sub, value}});
        break;
      }
      case ReplyKind::ReadErr:
        replies.push_back({SdoReply::ReadErr{index, sub, static_cast<std::uint32_t>(read_le(rest, 4))}});
        break;
      case ReplyKind::WriteOk: replies.push_back({SdoReply::WriteOk{index, sub}}); break;
      case ReplyKind::WriteErr:
        replies.push_back({SdoReply::WriteErr{index, sub, static_cast<std::uint32_t>(read_le(rest, 4))}});
        break;
    }
    offset += layout->size;
  }
  return replies;
}

}  // namespace kivo_hand
