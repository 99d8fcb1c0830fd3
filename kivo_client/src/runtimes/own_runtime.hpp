// Work that runs on a runtime of its own, and on a thread of its own, so that
// its caller may itself be inside a runtime.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "fatal.hpp"
#include "kivo_core/result.hpp"
#include "kivo_rt/runtime.hpp"

namespace kivo_client::detail {

// Why a runtime of its own gave no output.
struct OwnRuntimeError {
  enum class Kind { Build, Run };
  Kind kind = Kind::Build;
  std::string message;  // the runtime's own text
};

// `task` driven to its end by a new runtime built with `options`, on the
// calling thread. The runtime is handed to `keep` when given (for tasks it
// leaves running), else it ends here.
template <class T>
kivo::Result<T, OwnRuntimeError> block_on_own_runtime(kivo::rt::Task<T> task, kivo::rt::RuntimeOptions options,
                                                      std::shared_ptr<kivo::rt::Runtime>* keep = nullptr) {
  const auto failed = [](OwnRuntimeError::Kind kind) {
    return [kind](const auto& e) { return OwnRuntimeError{kind, e.message}; };
  };
  auto made =
      KIVO_TRY(kivo::rt::Runtime::multi_thread(std::move(options)).map_err(failed(OwnRuntimeError::Kind::Build)));
  auto runtime = std::make_shared<kivo::rt::Runtime>(std::move(made));
  auto done = KIVO_TRY(runtime->block_on(std::move(task)).map_err(failed(OwnRuntimeError::Kind::Run)));
  if (keep) *keep = std::move(runtime);
  return done;
}

// `work()` run on a new thread, which is joined; none when `work` throws. A
// thread that cannot be started ends the process (logged on `target`).
template <class F>
std::optional<std::invoke_result_t<F&>> run_on_own_thread(std::string_view target, F work) {
  std::optional<std::invoke_result_t<F&>> result;
  std::thread worker;
  try {
    worker = std::thread([&result, &work] {
      try {
        result.emplace(work());
      } catch (...) {
        result.reset();
      }
    });
  } catch (const std::system_error& e) {
    log_and_abort(target, std::string("failed to spawn thread: ") + e.what());
  }
  worker.join();
  return result;
}

}  // namespace kivo_client::detail
