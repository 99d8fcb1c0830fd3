#include "kivo_sdk/devices/kivo_glove/handlers/imu_fusion.hpp"

#include <utility>

#include "kivo_rt/broadcast.hpp"

namespace kivo_sdk::devices::kivo_glove::handlers::imu_fusion {

using kivo_client::stream::SharedBytes;
using kivo_core::schemas::ImuData;

ImuData fuse(algorithms::ImuComplementaryFilter& filter, const ImuData& in) {
  ImuData out = in;
  const algorithms::Quatd q = filter.update(in);
  out.orientation = {q[0], q[1], q[2], q[3]};
  out.orientation_covariance[0] = 0.0;
  return out;
}

kivo::Result<kivo_client::stream::StreamReceiver, SdkError> create(kivo_client::stream::StreamReceiver input,
                                                                   params::SdkParamStore::Ptr store,
                                                                   resource_table::DependencyValues /*values*/,
                                                                   const kivo::rt::Handle& runtime) {
  algorithms::ImuComplementaryFilter filter(kAlpha);
  auto [tx, rx] = kivo::rt::broadcast::channel<SharedBytes>(kOutputCapacity);
  runtime.spawn(run(std::move(input), std::move(tx), store ? store->device_sn() : std::string(), filter));
  return std::move(rx);
}

kivo::rt::Task<void> run(kivo_client::stream::StreamReceiver input, kivo_client::stream::StreamSender output,
                         std::string sn, algorithms::ImuComplementaryFilter filter) {
  return run_glove_loop<ImuData>(std::move(input), std::move(output), std::move(sn), kTexts,
                                 [filter](const ImuData& in) mutable { return std::optional(fuse(filter, in)); });
}

}  // namespace kivo_sdk::devices::kivo_glove::handlers::imu_fusion
