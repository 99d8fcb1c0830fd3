// An MCAP sink that fails or throws once when armed, over a real one.
#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <stdexcept>
#include <utility>

#include "kivo_mcap/sink.hpp"

namespace kivo_recording::testing {

// Shared by the test, which arms it, and the sink, which the encoder task may be calling on
// another thread; hence the atomic.
struct SinkFault {
  enum class Mode { None, Fail, Throw };
  std::atomic<Mode> mode{Mode::None};
};

class FaultySink final : public kivo_mcap::ByteSink {
 public:
  FaultySink(std::unique_ptr<kivo_mcap::ByteSink> inner, std::shared_ptr<SinkFault> fault)
      : inner_(std::move(inner)), fault_(std::move(fault)) {}
  kivo::Result<kivo::Unit, kivo_mcap::McapError> write(std::span<const std::uint8_t> bytes) override {
    // Checked before the inner sink is called, so a failed write passes none of its bytes on.
    if (trip()) return kivo::err(kivo_mcap::McapError::Io{"write", {"scripted failure"}});
    return inner_->write(bytes);
  }
  kivo::Result<kivo::Unit, kivo_mcap::McapError> flush() override {
    if (trip()) return kivo::err(kivo_mcap::McapError::Io{"flush", {"scripted failure"}});
    return inner_->flush();
  }

 private:
  // Throws, or tells to fail, once.
  bool trip() {
    // Reads and disarms in one step, so one arming hits one call, whichever of write and flush
    // comes first. It happens before the throw, so later calls go through until the test arms it
    // again.
    const auto mode = fault_->mode.exchange(SinkFault::Mode::None);
    if (mode == SinkFault::Mode::Throw) throw std::runtime_error("boom");
    return mode == SinkFault::Mode::Fail;
  }
  std::unique_ptr<kivo_mcap::ByteSink> inner_;
  std::shared_ptr<SinkFault> fault_;
};

}  // namespace kivo_recording::testing
