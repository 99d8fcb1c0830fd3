/*
 * Adds an orientation to raw IMU samples by running them through a complementary filter. create
 * wires the relay between the input and a new broadcast channel, and calls fuse for each sample
 * the relay decodes.
 */
#include "kivo_sdk/devices/kivo_glove/handlers/imu_fusion.hpp"

#include <utility>

#include "kivo_rt/broadcast.hpp"

namespace kivo_sdk::devices::kivo_glove::handlers::imu_fusion {

using kivo_client::stream::SharedBytes;
using kivo_core::schemas::ImuData;

// Copies the sample and replaces its orientation, so the header and the measured values pass
// through. Of the covariance only the first element is overwritten. The filter carries state from
// call to call, so samples must come in stream order.
ImuData fuse(algorithms::ImuComplementaryFilter& filter, const ImuData& in) {
  ImuData out = in;
  const algorithms::Quatd q = filter.update(in);
  out.orientation = {q[0], q[1], q[2], q[3]};
  out.orientation_covariance[0] = 0.0;
  return out;
}

kivo::Result<kivo_client::stream::StreamReceiver, SdkError> create(kivo_client::stream::StreamReceiver input,
                                                                   params::SdkParamStore::Ptr /*store*/,
                                                                   resource_table::DependencyValues /*values*/,
                                                                   const kivo::rt::Handle& runtime) {
  // One filter step per sample (a few microseconds): computed on the thread
  // that delivers the raw sample.
  auto [tx, rx] = kivo::rt::broadcast::channel<SharedBytes>(kOutputCapacity);
  // The lambda owns its filter and is mutable to advance it, so each subscription starts from a
  // fresh filter.
  relay_glove_step<ImuData>(
      std::move(input), std::move(tx), kTexts,
      [filter = algorithms::ImuComplementaryFilter(kAlpha)](const ImuData& in) mutable {
        return std::optional(fuse(filter, in));
      },
      runtime);
  return std::move(rx);
}

}  // namespace kivo_sdk::devices::kivo_glove::handlers::imu_fusion
