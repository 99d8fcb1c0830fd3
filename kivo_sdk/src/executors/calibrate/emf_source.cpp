// The calibration's frame sources: the interface's one destructor, and the
// source over the glove's emf_poses subscription.
#include "kivo_sdk/executors/calibrate/emf_source.hpp"

#include <utility>

namespace kivo_sdk::executors::calibrate {

EmfFrameSource::~EmfFrameSource() = default;

SubscriptionEmfSource::SubscriptionEmfSource(hub::Subscription<EmfPoseArray> sub,
                                             std::optional<device::UntypedSubscription> raw)
    : frames_(std::move(sub)), raw_(std::move(raw)) {}

}  // namespace kivo_sdk::executors::calibrate
