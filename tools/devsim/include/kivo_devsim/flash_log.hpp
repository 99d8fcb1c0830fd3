// The device side of the second-generation hand's flash-log protocol: a log
// ring whose snapshot the client learns from "flash_log/head" (a byte list of
// 20 bytes: snapshot id, byte count, 12 reserved bytes), a 10-byte request
// written to "flash_log/chunk_req" (snapshot id, offset, length) and the
// reply read from "flash_log/chunk" (a byte list: status, the request's
// echo, the bytes). The protocol is served only once a ring is set
// (Device::set_flash_log); before that the three resources hold plain values.
#pragma once

#include <cstdint>

namespace kivo_devsim {

// How the device answers the next chunk reads, in place of the normal reply.
enum class FlashReply : std::uint8_t {
  Foreign,      // OK with the echo of another request (someone else's export)
  Invalidated,  // status 254 with the echo; the ring takes a new snapshot id
  Legacy,       // the legacy form: status byte 0, then the bytes, no echo
  Status,       // `status` with the echo and no bytes
  ShortStatus,  // the one-byte form: `status` alone
  Partial,      // OK with the echo and only the first half of the bytes asked for
};

struct FlashReplyRule {
  FlashReply kind = FlashReply::Foreign;
  std::uint32_t count = 1;
  std::uint8_t status = 0;
  std::uint32_t after = 0;  // chunk reads answered normally before the rule applies
};

// One chunk request as the device received it.
struct FlashRequest {
  std::uint32_t snapshot_id = 0;
  std::uint32_t offset = 0;
  std::uint16_t length = 0;
  bool operator==(const FlashRequest&) const = default;
};

}  // namespace kivo_devsim
