// The fingertip boards' tactile status and the chunked read of a fingertip
// sensor's information block.
#include <fmt/format.h>

#include <chrono>
#include <thread>
#include <vector>

#include "kivo_core/codec/postcard.hpp"
#include "kivo_sdk/device/kivo_hand_2/hand2_device.hpp"
#include "kivo_sdk/devices/kivo_hand_2/state/node_names.hpp"

namespace kivo_sdk::device::kivo_hand_2 {

using devices::kivo_hand_2::state::finger_name;

namespace {

namespace schemas = kivo_core::schemas;

// Polling starts from this value, so running out of polls without another reading leaves it in
// place and is recognised as a timeout.
constexpr std::uint8_t kStatePending = 255;
// No pause comes before the first poll, so the pauses add up to at most 49 times 20 ms, or 980 ms,
// on top of the reads themselves.
constexpr int kStatusPolls = 50;
constexpr auto kStatusPollPause = std::chrono::milliseconds(20);

kivo::Result<kivo::Unit, Hand2Error> check_finger(std::uint8_t finger) {
  if (finger >= kHand2Fingers) {
    return kivo::err(Hand2Error::InvalidParameter{fmt::format("finger {} out of range (valid: 0..=4)", finger)});
  }
  return kivo::Unit{};
}

}  // namespace

// Executes the query, polls the state, then reads the type; the pair is (state, type), each 0 or
// 1. A failed request ends the call at once, and only a pending state is polled again.
kivo::Result<std::pair<std::uint8_t, std::uint8_t>, Hand2Error> tactile_status(const Hand2Device& hand,
                                                                               std::uint8_t finger) {
  KIVO_TRY(check_finger(finger));
  const auto& dev = *hand.device();
  const std::string_view name = finger_name(finger);
  const auto offline = [finger](SdkError e) { return fingertip_error(std::move(e), finger); };

  KIVO_TRY(dev.execute(fmt::format("{}/tactile/tactile_query_status", name)).map_err(offline));
  const std::string state_path = fmt::format("{}/tactile/tactile_state", name);
  std::uint8_t state = kStatePending;
  for (int poll = 0; poll < kStatusPolls; ++poll) {
    if (poll > 0) std::this_thread::sleep_for(kStatusPollPause);
    state = KIVO_TRY(dev.get<schemas::u8>(state_path).map_err(offline));
    if (state != kStatePending) break;
  }
  // Must stay ahead of the range test: 255 is also greater than 1 and would otherwise be reported
  // as invalid data.
  if (state == kStatePending) return kivo::err(Hand2Error::TactileStatusTimeout{});
  if (state > 1) return kivo::err(Hand2Error::TactileStatusInvalidData{});
  const auto type = KIVO_TRY(dev.get<schemas::u8>(fmt::format("{}/tactile/tactile_type", name)).map_err(offline));
  if (type > 1) return kivo::err(Hand2Error::TactileStatusInvalidData{});
  return std::pair{state, type};
}

// Each round writes a request for one offset, reads the matching chunk and appends it. An empty
// chunk ends the loop, and only then is the joined block decoded, since a chunk need not end on a
// field boundary.
kivo::Result<schemas::FingertipSensorInfo, Hand2Error> read_fingertip_info(const Hand2Device& hand,
                                                                           std::uint8_t finger) {
  KIVO_TRY(check_finger(finger));
  const auto& dev = *hand.device();
  const auto offline = [finger](SdkError e) { return fingertip_error(std::move(e), finger); };
  std::vector<std::uint8_t> block;
  // Equals the size of block at the top of each round, so it is both the next position to request
  // and the count of bytes held.
  std::uint16_t offset = 0;
  for (;;) {
    // Encoding into a growing buffer cannot fail.
    const auto request = kivo_core::codec::encode_postcard(schemas::FingertipInfoReq{finger, offset});
    KIVO_TRY(dev.set_raw("fingertip.info_req", request).map_err(offline));
    const auto reply = KIVO_TRY(dev.get_raw("fingertip.info_chunk").map_err(offline));
    auto chunk = kivo_core::codec::decode_postcard<schemas::FingertipInfoChunk>(reply);
    if (!chunk) {
      return kivo::err(Hand2Error::InvalidParameter{
          fmt::format("decode info_chunk: {}", kivo_core::codec::to_string(chunk.error()))});
    }
    // Request and reply are separate operations, so the echoed finger and offset are what tie this
    // chunk to the request just written. The empty-chunk test comes after it, so a mismatched
    // reply cannot end the read early.
    if (chunk->finger != finger || chunk->offset != offset) {
      return kivo::err(Hand2Error::InvalidParameter{fmt::format("info_chunk echo mismatch: got {}/{}, want {}/{}",
                                                                chunk->finger, chunk->offset, finger, offset)});
    }
    if (chunk->chunk.empty()) break;
    // Keeps the 16-bit offset from wrapping: at offset 65500 a chunk of 35 bytes is accepted and
    // gives 65535, while one of 36 is refused.
    if (chunk->chunk.size() > std::size_t{0xFFFF} - offset) {
      return kivo::err(Hand2Error::InvalidParameter{"info offset overflow"});
    }
    block.insert(block.end(), chunk->chunk.begin(), chunk->chunk.end());
    offset = static_cast<std::uint16_t>(offset + chunk->chunk.size());
  }
  auto info = kivo_core::codec::decode_postcard<schemas::FingertipSensorInfo>(block);
  if (!info) {
    return kivo::err(
        Hand2Error::InvalidParameter{fmt::format("decode SensorInfo: {}", kivo_core::codec::to_string(info.error()))});
  }
  return std::move(info).value();
}

}  // namespace kivo_sdk::device::kivo_hand_2
