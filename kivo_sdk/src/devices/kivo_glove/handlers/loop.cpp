// The glove loop's log line for a message that does not decode.
#include "kivo_sdk/devices/kivo_glove/handlers/loop.hpp"

#include <fmt/format.h>

#include "kivo_rt/log.hpp"

namespace kivo_sdk::devices::kivo_glove::handlers {

void log_undecodable(const LoopTexts& texts, kivo_core::codec::PostcardError error) {
  KIVO_WARN(texts.target, "{}", fmt::format(fmt::runtime(texts.undecodable), kivo_core::codec::to_string(error)));
}

}  // namespace kivo_sdk::devices::kivo_glove::handlers
