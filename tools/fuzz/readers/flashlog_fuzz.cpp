// Reads arbitrary input as what the second-generation hand sends while its
// flash log is exported: the snapshot head and a chunk reply (the input's
// first bytes), and the snapshot's byte stream (the whole input), written as
// output lines once whole and once in chunks of a size the input picks.
// Both must write the same lines, each a JSON object holding the entry's
// fields; the head and a chunk request read back from their own bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kivo_sdk/flashlog/frame_writer.hpp"
#include "kivo_sdk/flashlog/wire.hpp"

using namespace kivo_sdk::flashlog;

namespace {

int sink_fd(const char* name) {
  const int fd = ::memfd_create(name, 0);
  if (fd < 0) std::abort();
  return fd;
}

// The lines written for `stream`, delivered in pieces of `piece` bytes.
std::string lines_of(int fd, std::span<const std::uint8_t> stream, std::size_t piece, std::uint64_t& lines) {
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) std::abort();
  FlashLogSink sink{.fd = fd};
  std::vector<std::uint8_t> pending;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    write_flash_log_entries(pending, stream.subspan(at, std::min(piece, stream.size() - at)), sink);
  }
  if (sink.write_error) std::abort();
  if (pending.size() >= kFrameHeaderBytes + 0xFFFF) std::abort();  // a whole frame left pending
  lines = sink.lines;
  const off_t size = ::lseek(fd, 0, SEEK_END);
  std::string text(static_cast<std::size_t>(size), '\0');
  if (::pread(fd, text.data(), text.size(), 0) != size) std::abort();
  return text;
}

void check_lines(const std::string& text, std::uint64_t lines) {
  std::istringstream in(text);
  std::string line;
  std::uint64_t n = 0;
  while (std::getline(in, line)) {
    ++n;
    const auto doc = nlohmann::json::parse(line, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("timestamp_ms") || !doc["level"].is_string() ||
        !doc["target"].is_string() || !doc["message"].is_string()) {
      std::abort();
    }
  }
  if (n != lines || (!text.empty() && text.back() != '\n')) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int whole_fd = sink_fd("flashlog-whole");
  static const int pieces_fd = sink_fd("flashlog-pieces");
  const std::span<const std::uint8_t> in(data, size);

  if (auto head = FlashLogHead::from_le_bytes(in.first(std::min(size, kHeadBytes)))) {
    const auto bytes = head->to_le_bytes();
    if (!std::equal(bytes.begin(), bytes.end(), in.begin())) std::abort();
  }
  if (auto request = FlashLogChunkRequest::from_le_bytes(in.first(std::min(size, kRequestBytes)))) {
    const auto bytes = request->to_le_bytes();
    if (!std::equal(bytes.begin(), bytes.end(), in.begin())) std::abort();
  }
  if (auto reply = FlashLogChunkReply::parse(in.first(std::min<std::size_t>(size, 1 + kEchoBytes + kMaxChunkLength)))) {
    if (reply->echo && reply->legacy) std::abort();
  }
  if (auto entry = LogEntry::decode(in)) {
    auto again = LogEntry::decode(entry->encode());
    if (!again || again->level != entry->level || again->target != entry->target || again->message != entry->message)
      std::abort();
  }

  std::uint64_t whole_lines = 0, piece_lines = 0;
  const std::string whole = lines_of(whole_fd, in, std::max<std::size_t>(size, 1), whole_lines);
  const std::size_t piece = size ? 1 + data[0] % 64 : 1;
  const std::string pieces = lines_of(pieces_fd, in, piece, piece_lines);
  if (whole != pieces || whole_lines != piece_lines) std::abort();
  check_lines(whole, whole_lines);
  return 0;
}
