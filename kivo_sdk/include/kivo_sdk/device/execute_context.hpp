// The request of a named operation on a device and what the operation's
// executor receives: which operation, on which device, with which
// parameters, how it is cancelled, where its progress goes, whom it asks to
// confirm a step and which clock it runs on.
//
//   auto request = ExecuteContext::create(device, "calibrate_tactile")
//                      .with_param("epochs", std::uint32_t{40})
//                      .with_progress(sink);
//   auto token = request.cancel_token();  // kept to cancel the run later
//   auto task = device->execute_with_params(std::move(request));
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kivo_rt/sync.hpp"
#include "kivo_sdk/device/kivo_device.hpp"
#include "kivo_sdk/execute/executor_clock.hpp"
#include "kivo_sdk/execute/feedback.hpp"
#include "kivo_sdk/params/param_value.hpp"

namespace kivo_sdk::device {

// The host's answer to a prompt, as its byte.
enum class PromptDecision : std::uint8_t { Continue = 0, Repeat = 1, Abort = 2 };

struct ExecuteContext {
  using ProgressSink = std::function<void(const execute::feedback::ExecuteFeedback&)>;
  // State name and a compact JSON text in, a decision byte (PromptDecision)
  // out. May block; it is called on a blocking worker.
  using PromptHandler = std::function<std::uint8_t(const std::string& state, const std::string& json)>;

  std::string operation;
  KivoDevice::Ptr device;
  std::map<std::string, params::ParamValue> params;
  kivo::rt::CancellationToken cancel;
  ProgressSink progress;  // empty: progress is not reported
  PromptHandler prompt;   // empty: nobody to ask
  std::shared_ptr<const execute::ExecutorClock> clock = execute::system_executor_clock();

  // A context for `operation` on `device`: no parameters, a fresh
  // cancellation token, no progress sink, no prompt handler, the system
  // clock.
  static ExecuteContext create(KivoDevice::Ptr device, std::string operation) {
    ExecuteContext ctx;
    ctx.operation = std::move(operation);
    ctx.device = std::move(device);
    return ctx;
  }

  // The parameter added (one of the same name replaced), as bool, f32, f64
  // or u32 (schema IDs 11, 9, 10, 3).
  ExecuteContext with_param(std::string name, bool value) && {
    return std::move(*this).put(name, params::ParamValue::from_bool(value));
  }
  ExecuteContext with_param(std::string name, float value) && {
    return std::move(*this).put(name, params::ParamValue::from_f32(value));
  }
  ExecuteContext with_param(std::string name, double value) && {
    return std::move(*this).put(name, params::ParamValue::from_f64(value));
  }
  ExecuteContext with_param(std::string name, std::uint32_t value) && {
    return std::move(*this).put(name, params::ParamValue::from_u32(value));
  }
  ExecuteContext with_progress(ProgressSink sink) && {
    progress = std::move(sink);
    return std::move(*this);
  }
  ExecuteContext with_prompt_handler(PromptHandler handler) && {
    prompt = std::move(handler);
    return std::move(*this);
  }
  ExecuteContext with_clock(std::shared_ptr<const execute::ExecutorClock> c) && {
    clock = std::move(c);
    return std::move(*this);
  }

  // A handle of the same token: cancelling either cancels the operation.
  kivo::rt::CancellationToken cancel_token() const { return cancel; }

  // The parameter as a number: f64, else f32, else i64, else u32, else i32;
  // none when absent or of another type.
  std::optional<double> numeric_param(std::string_view name) const;

  // Hands the record to the progress sink on the calling thread and returns
  // when the sink returns; without a sink the record is dropped.
  void emit_feedback(const execute::feedback::ExecuteFeedback& record) const {
    if (progress) progress(record);
  }

 private:
  ExecuteContext put(std::string& name, params::ParamValue value) && {
    params.insert_or_assign(std::move(name), std::move(value));
    return std::move(*this);
  }
};

}  // namespace kivo_sdk::device
