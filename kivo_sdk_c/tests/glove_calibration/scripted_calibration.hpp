// A scripted stand-in for the SDK's calibration operations ("calibrate",
// "calibrate_tactile") in the operation table, on an in-process glove: it
// records each request, emits its progress reports, asks its prompts and
// ends as told (a result text, no data, an error, on cancellation, or never
// by itself). The real executor is back when the script goes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "device/handle.hpp"
#include "frame/handle.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_rt/time.hpp"
#include "kivo_sdk/device/execute_context.hpp"
#include "kivo_sdk/device/operations.hpp"
#include "kivo_sdk/hub/hub.hpp"
#include "kivo_sdk/manager/sdk_manager.hpp"
#include "kivo_testing/sdk/emulated_device.hpp"
#include "kivo_testing/wait.hpp"

namespace kivo_sdk_c::testing {

using kivo_sdk::device::ExecuteContext;
using kivo_sdk::device::OperationTask;
using kivo_sdk::execute::ExecuteOutcome;
using kivo_sdk::execute::feedback::ExecuteFeedback;

struct CalibrationScript {
  enum class End {
    Result,             // the result text
    NoData,             // success without data
    Error,              // `error`
    OnCancel,           // the cancelled error once the token is cancelled
    ResultAfterCancel,  // the result text once the token is cancelled
    Never,              // never by itself (only an abandonment ends it)
    Throw,              // a fault escapes the operation
  };
  std::vector<ExecuteFeedback> reports;
  // (kind, JSON) asked one after another after the reports; an Abort ends
  // the run with the aborted error.
  std::vector<std::pair<std::string, std::string>> prompts;
  // Repeats the last report until the token is cancelled, then ends as the
  // cancelled run.
  bool report_until_cancelled = false;
  End end = End::Result;
  std::string result;
  std::optional<kivo_sdk::SdkError> error;
};

class ScriptedOperation {
 public:
  ScriptedOperation(std::string operation, CalibrationScript script)
      : operation_(std::move(operation)), state_(std::make_shared<State>()) {
    state_->script = std::move(script);
    state_->operation = operation_;
    // The process's manager registers the real executors once, when it is
    // made: make it first so that it does not replace the script later.
    (void)kivo_sdk::manager::sdk_manager_global();
    auto st = state_;
    previous_ = kivo_sdk::device::register_operation_executor(operation_, [st](ExecuteContext ctx) {
                  return run(st, std::move(ctx));
                }).value();
  }
  ~ScriptedOperation() { (void)kivo_sdk::device::register_operation_executor(operation_, std::move(previous_)); }
  ScriptedOperation(const ScriptedOperation&) = delete;
  ScriptedOperation& operator=(const ScriptedOperation&) = delete;

  int runs() const { return state_->runs.load(); }
  int ended() const { return state_->ended.load(); }
  // Waits until `n` runs have ended (finished or abandoned).
  bool wait_ended(int n = 1) const {
    return kivo_testing::wait_until([&] { return state_->ended.load() >= n; });
  }
  std::map<std::string, kivo_sdk::params::ParamValue> last_params() const {
    std::lock_guard lk(state_->m);
    return state_->params;
  }
  std::vector<std::uint8_t> decisions() const {
    std::lock_guard lk(state_->m);
    return state_->decisions;
  }

 private:
  struct State {
    std::string operation;
    CalibrationScript script;
    std::atomic<int> runs{0};
    std::atomic<int> ended{0};
    mutable std::mutex m;
    std::map<std::string, kivo_sdk::params::ParamValue> params;
    std::vector<std::uint8_t> decisions;
  };

  static kivo_sdk::SdkError code_4103(const std::string& op, const std::string& what) {
    return kivo_sdk::SdkError::ExecuteError{op, 0x4103, what};
  }

  static OperationTask run(std::shared_ptr<State> st, ExecuteContext ctx) {
    struct EndMark {
      std::shared_ptr<State> st;
      ~EndMark() { ++st->ended; }
    } mark{st};
    ++st->runs;
    {
      std::lock_guard lk(st->m);
      st->params = ctx.params;
    }
    const CalibrationScript& s = st->script;
    for (const auto& r : s.reports) ctx.emit_feedback(r);
    // (No structured bindings here: g++ 12 mishandles them in coroutines.)
    for (std::size_t i = 0; i < s.prompts.size(); ++i) {
      auto ask = [prompt = ctx.prompt, question = s.prompts[i]]() -> std::uint8_t {
        return prompt ? prompt(question.first, question.second) : 0;
      };
      auto asked = co_await kivo::rt::spawn_blocking(std::move(ask));
      const std::uint8_t d = asked.ok() ? *asked : 2;
      {
        std::lock_guard lk(st->m);
        st->decisions.push_back(d);
      }
      if (d == static_cast<std::uint8_t>(kivo_sdk::device::PromptDecision::Abort)) {
        co_return kivo::err(code_4103(st->operation, st->operation + " aborted by user"));
      }
    }
    if (s.report_until_cancelled) {
      while (!ctx.cancel.is_cancelled()) {
        if (!s.reports.empty()) ctx.emit_feedback(s.reports.back());
        co_await kivo::rt::sleep(std::chrono::milliseconds(1));  // pacing of the reports
      }
      co_return kivo::err(code_4103(st->operation, st->operation + " cancelled"));
    }
    switch (s.end) {
      case CalibrationScript::End::Result: co_return ExecuteOutcome::with_data(st->operation, s.result);
      case CalibrationScript::End::NoData: co_return ExecuteOutcome::no_data();
      case CalibrationScript::End::Error: co_return kivo::err(*s.error);
      case CalibrationScript::End::OnCancel:
        co_await ctx.cancel.cancelled();
        co_return kivo::err(code_4103(st->operation, st->operation + " cancelled"));
      case CalibrationScript::End::ResultAfterCancel:
        co_await ctx.cancel.cancelled();
        co_return ExecuteOutcome::with_data(st->operation, s.result);
      case CalibrationScript::End::Throw: throw std::runtime_error("scripted fault");
      case CalibrationScript::End::Never: break;
    }
    co_await kivo::rt::sleep(std::chrono::hours(24));
    co_return kivo::err(kivo_sdk::SdkError::Internal{"the scripted run was not abandoned"});
  }

  std::string operation_;
  std::shared_ptr<State> state_;
  kivo_sdk::device::OperationExecutor previous_;
};

// An in-process glove (device type 1) as a C device handle.
class ScriptedGlove {
 public:
  ScriptedGlove() {
    kivo_client::device::DeviceInfo info;
    info.serial_number = "GLOVESN001";
    info.model = 0x0001;
    device_ =
        kivo_sdk::device::KivoDevice::create(kivo_sdk::testing::hand_client(backend_, {}, "GLOVESN001", info), hub_);
    handle_ = box_handle<KivoDevice>(device_);
  }
  ~ScriptedGlove() { release_handle(handle_); }
  ScriptedGlove(const ScriptedGlove&) = delete;
  ScriptedGlove& operator=(const ScriptedGlove&) = delete;

  KivoDevice* get() const { return handle_; }

 private:
  std::shared_ptr<kivo_sdk::hub::Hub> hub_ =
      kivo_sdk::hub::Hub::create([](std::uint8_t) { return kivo_sdk::hub::VirtualTable{}; });
  kivo_sdk::testing::ScriptedHand* backend_ = nullptr;
  kivo_sdk::device::KivoDevice::Ptr device_;
  KivoDevice* handle_ = nullptr;
};

}  // namespace kivo_sdk_c::testing
