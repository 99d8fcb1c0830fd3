// The bridge's shutdown signal: one byte, 0 while running, 1 asks every task
// of the bridge to stop. Copies are further sending ends of the same cell;
// receivers see the sender gone only once every copy is gone.
#pragma once

#include <cstdint>
#include <memory>

#include "kivo_rt/watch.hpp"

namespace kivo_client::bridge {

class ShutdownSignal {
 public:
  using Receiver = kivo::rt::watch::Receiver<std::uint8_t>;

  ShutdownSignal();
  void stop() const { tx_->send_replace(1); }
  std::uint8_t value() const { return tx_->borrow(); }
  Receiver subscribe() const { return tx_->subscribe(); }

 private:
  std::shared_ptr<kivo::rt::watch::Sender<std::uint8_t>> tx_;
};

}  // namespace kivo_client::bridge
