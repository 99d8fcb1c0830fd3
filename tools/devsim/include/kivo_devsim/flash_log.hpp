// The device side of the second-generation hand's flash-log protocol: a log
// ring whose snapshot the client learns from "flash_log/head" (a byte list of
// 20 bytes: snapshot id, byte count, 12 reserved bytes), a 10-byte request
// written to "flash_log/chunk_req" (snapshot id, offset, length) and the
// reply read from "flash_log/chunk" (a byte list: status, the request's
// echo, the bytes). The protocol is served only once a ring is set
// (Device::set_flash_log); before that the three resources hold plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo_devsim {

class Device;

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

// The control channel's `flash-log` command (its words, the first one the
// command's name): `flash-log sample` gives the device the built-in sample
// ring, `flash-log load FILE` the bytes of FILE (a ring as the hand keeps it:
// frames of u64 timestamp, u16 length, then a postcard log entry, all
// little-endian). Nothing when the words are another command.
std::optional<std::string> run_flash_log_command(Device& device, const std::vector<std::string_view>& words);

// The built-in sample ring: `count` entries of every level and a few targets,
// timestamps counting up in steps of 250 ms from 1000.
std::vector<std::uint8_t> sample_flash_ring(std::size_t count);

}  // namespace kivo_devsim
