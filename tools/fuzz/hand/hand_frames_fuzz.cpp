// Reads arbitrary input as one bulk IN transfer from the hand: decodes the
// frame, then parses its payload (and the whole input) as SDO replies and as
// PDO feedback, and hands the replies to an SDO engine. What decodes must be
// exactly what the bytes say: the payload view is the rest of the transfer,
// parsed replies encode back to the payload's leading bytes, feedback
// positions are the payload's words; what fails must fail for the reason it
// names.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "kivo_hand/device/demux/rx_dispatch.hpp"
#include "kivo_hand/device/wire/pdo_codec.hpp"
#include "kivo_hand/device/wire/sdo_codec.hpp"
#include "kivo_hand/device/wire/sdo_engine.hpp"
#include "kivo_hand/frame/hand_frame.hpp"
#include "kivo_hand_testing/sdo_wire.hpp"

using namespace kivo_hand;

namespace {

bool known_control(std::uint8_t c) {
  if (c == kSdoWriteOkControl || c == kSdoWriteErrControl || c == kSdoReadErrControl) return true;
  for (const auto& w : kSdoWidthCodes) {
    if (w.read_ok == c) return true;
  }
  return false;
}

void check_frame(std::span<const std::uint8_t> in) {
  const auto frame = HandFrame::decode(in);
  const bool should = in.size() >= HandFrame::kHeaderSize && in[0] == 0xAA && in[1] == 0x55;
  if (frame.ok() != should) std::abort();
  if (frame.ok()) {
    if (frame->type != in[6] || frame->payload.data() != in.data() + HandFrame::kHeaderSize ||
        frame->payload.size() != in.size() - HandFrame::kHeaderSize) {
      std::abort();
    }
  }
  // Encoding any payload of one frame decodes back to it.
  const auto payload = in.first(std::min(in.size(), HandFrame::kMaxPayload));
  const auto encoded = HandFrame::encode(HandFrame::kTypeSdo, payload);
  if (!encoded.ok() || encoded->size() != HandFrame::encoded_size(payload.size())) std::abort();
  const auto back = HandFrame::decode(*encoded);
  if (!back.ok() || back->payload.size() < payload.size() + 2 ||
      !std::equal(payload.begin(), payload.end(), back->payload.begin())) {
    std::abort();
  }
}

void check_sdo(std::span<const std::uint8_t> payload) {
  const auto replies = parse_sdo_replies(payload);
  if (replies.ok()) {
    std::vector<std::uint8_t> again;
    for (const auto& r : *replies) testing::put_sdo_reply(again, r);
    if (again.size() > payload.size() || !std::equal(again.begin(), again.end(), payload.begin())) std::abort();
    if (again.size() < payload.size() && payload[again.size()] != kSdoEndControl) std::abort();
    return;
  }
  const auto& e = replies.error();
  if (const auto* u = e.get_if<SdoEntryError::UnknownControl>()) {
    if (u->offset >= payload.size() || payload[u->offset] != u->control || known_control(u->control)) std::abort();
  } else if (const auto* t = e.get_if<SdoEntryError::TruncatedEntry>()) {
    if (t->offset >= payload.size() || payload[t->offset] != t->control || !known_control(t->control)) std::abort();
    if (payload.size() - t->offset >= kSdoMaxRequestEntry) std::abort();
  }
}

std::uint32_t le32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void check_pdo(std::span<const std::uint8_t> payload) {
  const auto feedback = parse_pdo_feedback(payload);
  if (payload.size() < 2) {
    if (feedback.ok()) std::abort();
    return;
  }
  const std::uint8_t id = payload[1];
  const std::size_t need = id == 1 ? 82 : id == 2 ? 242 : 0;
  if (need == 0) {
    if (feedback.ok() || !feedback.error().is<PdoError::UnsupportedReadId>()) std::abort();
    return;
  }
  if (feedback.ok() != (payload.size() >= need)) std::abort();
  if (!feedback.ok()) return;
  for (std::size_t k = 0; k < kJointCount; ++k) {
    const std::int32_t counts = static_cast<std::int32_t>(le32(payload.data() + 2 + (id == 1 ? 4 : 12) * k));
    const std::int32_t got = id == 1 ? std::get<PdoFeedback::Positions>(feedback->data).counts[k]
                                     : std::get<PdoFeedback::PositionEffortFaults>(feedback->data).joints[k].position;
    if (got != counts) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  check_frame(in);
  check_sdo(in);
  check_pdo(in);
  if (const auto frame = HandFrame::decode(in)) {
    check_sdo(frame->payload);
    check_pdo(frame->payload);
    static SdoEngine engine;
    handle_sdo_payload(engine, frame->payload, in);
    (void)handle_pdo_payload(frame->payload, in);
  }
  return 0;
}
