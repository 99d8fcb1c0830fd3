/*
 * Cuts a stream of flash-log chunks into frames and writes each decoded entry as one text line.
 * Frames may straddle chunks, so the caller passes the same pending buffer and sink for every
 * chunk of a pass and checks the sink's write_error after each call.
 */
#include "kivo_sdk/flashlog/frame_writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "kivo_rt/log.hpp"  // after the error declarations, which use the name KIVO_ERROR
#include "kivo_sdk/flashlog/export_error.hpp"
#include "kivo_sdk/flashlog/wire.hpp"

namespace kivo_sdk::flashlog {

namespace {

constexpr const char* kFrameWriterTarget = "kivo_sdk::device";

std::optional<std::error_code> write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // write() may take only part of the text, so the loop goes on from done.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::error_code(errno, std::generic_category());
    }
    done += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

}  // namespace

void write_flash_log_entries(std::vector<std::uint8_t>& pending, std::span<const std::uint8_t> payload,
                             FlashLogSink& sink) {
  pending.insert(pending.end(), payload.begin(), payload.end());
  // A view into pending, which must not change size until the loop is over.
  const std::span<const std::uint8_t> bytes(pending);
  std::size_t pos = 0;
  bool failed = false;
  while (bytes.size() - pos >= kFrameHeaderBytes) {
    const auto header = bytes.subspan(pos, kFrameHeaderBytes);
    std::uint64_t ts = 0;
    for (std::size_t i = 0; i < 8; ++i) ts |= std::uint64_t{header[i]} << (8 * i);
    // Little-endian: bytes 0x2C 0x01 give 44 + 256 = 300.
    const std::size_t body_length = header[8] | (std::size_t{header[9]} << 8);
    // The body is not complete yet; the frame stays in pending, header included.
    if (bytes.size() - pos < kFrameHeaderBytes + body_length) break;
    const auto body = bytes.subspan(pos + kFrameHeaderBytes, body_length);
    pos += kFrameHeaderBytes + body_length;
    // After a write error the remaining whole frames are consumed but no longer written.
    if (failed) continue;
    auto entry = LogEntry::decode(body);
    if (!entry) {
      KIVO_WARN(kFrameWriterTarget, "skipping bad flash-log frame at ts={}: {}", ts,
                FlashLogExportError{FlashLogExportError::MalformedPayload{}});
      // The length field still locates the next frame, so one bad body costs only its own entry.
      continue;
    }
    if (auto e = write_all(sink.fd, format_entry_line(ts, *entry))) {
      sink.write_error = e;
      failed = true;
      continue;
    }
    ++sink.lines;
  }
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(pos));
}

}  // namespace kivo_sdk::flashlog
