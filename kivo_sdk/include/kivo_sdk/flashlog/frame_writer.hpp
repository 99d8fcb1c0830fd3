// Turns the byte stream of a flash-log snapshot, chunk by chunk, into output
// lines: frames may span chunks, so the bytes of an incomplete trailing frame
// stay pending until the next chunk completes them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

namespace kivo_sdk::flashlog {

// Where the lines go: an open file descriptor (one write of each whole line),
// the first write error of a call and the number of lines written.
struct FlashLogSink {
  int fd = -1;
  std::optional<std::error_code> write_error;
  std::uint64_t lines = 0;
};

// Appends `payload` to `pending` and writes one line per complete frame. A
// frame whose body does not decode is skipped with a warning; after a write
// error the remaining frames of the call are skipped. Consumed bytes are
// removed from `pending`.
void write_flash_log_entries(std::vector<std::uint8_t>& pending, std::span<const std::uint8_t> payload,
                             FlashLogSink& sink);

}  // namespace kivo_sdk::flashlog
