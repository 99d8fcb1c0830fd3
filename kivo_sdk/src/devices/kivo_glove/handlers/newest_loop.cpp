// The newest-message loop's lag log line and count of the messages it
// passes over.
#include "kivo_sdk/devices/kivo_glove/handlers/newest_loop.hpp"

#include <fmt/format.h>

#include "kivo_rt/log.hpp"
#include "kivo_sdk/stream_stats/stream_stats.hpp"

namespace kivo_sdk::devices::kivo_glove::handlers {

void log_lagged_draining(const NewestLoopTexts& texts, std::uint64_t skipped) {
  KIVO_WARN(texts.target, "{}", fmt::format(fmt::runtime(texts.lagged_draining), skipped));
}

void count_passed_over(std::string_view sn, const NewestLoopTexts& texts, std::uint64_t dropped) {
  stream_stats::record_lagged_messages(sn, texts.lag_topic, dropped);
}

}  // namespace kivo_sdk::devices::kivo_glove::handlers
