/*
 * The signal starts at 0, the value that the main bridge task reads as "keep running".
 */
#include "kivo_client/bridge/shutdown_signal.hpp"

#include <utility>

namespace kivo_client::bridge {

ShutdownSignal::ShutdownSignal() {
  auto [tx, rx] = kivo::rt::watch::channel<std::uint8_t>(0);
  tx_ = std::make_shared<kivo::rt::watch::Sender<std::uint8_t>>(std::move(tx));
}

}  // namespace kivo_client::bridge
