/*
 * Turns formatted log bytes into queue messages, each tagged with the routing mark of the calling
 * thread. The mark must therefore be set on the same thread before the write.
 */
#include "kivo_sdk/log/sdk_log_sink.hpp"

namespace kivo_sdk::log {

namespace {
thread_local std::uint8_t tl_routing_mark = 0;
}

std::uint8_t routing_mark() noexcept { return tl_routing_mark; }
void set_routing_mark(std::uint8_t mark) noexcept { tl_routing_mark = mark; }

std::size_t SdkLogSink::write(std::string_view bytes) {
  const std::uint8_t mark = routing_mark();
  if (bytes.empty()) return 0;
  LogMessage msg{SdkLogEntry{std::string(bytes), mark}};
  if (tx_.try_send(msg) != SendStatus::Sent) {
    // The writer thread clears dropped_messages when it reports it; dropped_total is left to grow.
    state_->dropped_messages.fetch_add(1, std::memory_order_relaxed);
    state_->dropped_total.fetch_add(1, std::memory_order_relaxed);
  }
  // A dropped line also counts as written in full.
  return bytes.size();
}

std::size_t SdkLogSink::write_vectored(std::span<const std::string_view> slices) {
  for (std::string_view s : slices) {
    if (!s.empty()) return write(s);
  }
  return write(std::string_view{});
}

}  // namespace kivo_sdk::log
