// The input of the SDK's own operations on a device (calibrations and the
// like): which operation, on which device, with which parameters, how it is
// cancelled and where its progress goes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "kivo_rt/sync.hpp"
#include "kivo_sdk/device/kivo_device.hpp"
#include "kivo_sdk/execute/feedback.hpp"
#include "kivo_sdk/params/param_value.hpp"

namespace kivo_sdk::device {

struct ExecuteContext {
  using ProgressSink = std::function<void(const execute::feedback::ExecuteFeedback&)>;

  std::string operation;
  KivoDevice::Ptr device;
  std::map<std::string, ParamValue> params;
  kivo::rt::CancellationToken cancel;
  ProgressSink progress;  // empty: progress is not reported

  // A context for `operation` on `device`: no parameters, a fresh
  // cancellation token, no progress sink.
  static ExecuteContext create(KivoDevice::Ptr device, std::string operation) {
    ExecuteContext ctx;
    ctx.operation = std::move(operation);
    ctx.device = std::move(device);
    return ctx;
  }

  // A handle of the same token: cancelling either cancels the operation.
  kivo::rt::CancellationToken cancel_token() const { return cancel; }
};

}  // namespace kivo_sdk::device
