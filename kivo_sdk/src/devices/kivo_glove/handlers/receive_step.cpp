// The receive loops' log lines and lag counts: what a wait gave other than a
// message.
#include "kivo_sdk/devices/kivo_glove/handlers/receive_step.hpp"

#include <fmt/format.h>

#include "kivo_rt/log.hpp"
#include "kivo_sdk/stream_stats/stream_stats.hpp"

namespace kivo_sdk::devices::kivo_glove::handlers {

void log_closed(const ReceiveTexts& texts) { KIVO_DEBUG(texts.target, "{}", texts.closed); }

void log_lagged(const ReceiveTexts& texts, std::uint64_t skipped) {
  if (!texts.lag_topic.empty()) stream_stats::record_lagged_messages(texts.sn, texts.lag_topic, skipped);
  KIVO_WARN(texts.target, "{}", fmt::format(fmt::runtime(texts.lagged), skipped));
}

}  // namespace kivo_sdk::devices::kivo_glove::handlers
