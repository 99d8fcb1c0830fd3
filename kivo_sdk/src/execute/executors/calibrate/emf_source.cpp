/*
 * Adapts a raw subscription to the frame source interface, decoding each message with the stored
 * format as it arrives.
 */
#include "kivo_sdk/execute/executors/calibrate/emf_source.hpp"

namespace kivo_sdk::execute::calibrate {
namespace {

class SubscriptionWait final : public EmfFrameSource::Wait {
 public:
  SubscriptionWait(hub::RawSubscription& raw, std::uint8_t format) : next_(raw.next_raw()), format_(format) {}
  std::optional<EmfFrameSource::Received> poll(kivo::rt::Context& cx) override {
    auto got = next_.poll(cx);
    if (!got) return std::nullopt;
    // A receive error is a finished result that the caller sees, unlike the empty optional above,
    // which means nothing has arrived yet.
    if (!*got) return EmfFrameSource::Received(kivo::err(std::move(*got).error()));
    return hub::Subscription<EmfPoseArray>::decode(*std::move(*got).value(), format_);
  }

 private:
  hub::RawSubscription::NextRaw next_;
  std::uint8_t format_;
};

}  // namespace

EmfFrameSource::Next SubscriptionEmfSource::next() { return Next(std::make_unique<SubscriptionWait>(raw_, format_)); }

}  // namespace kivo_sdk::execute::calibrate
