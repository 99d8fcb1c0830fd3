// Running an asynchronous SDK operation to completion from the C side.
//
// block_on_sdk drives the operation on the calling thread inside the given
// runtime's context (tasks it spawns go to that runtime's workers) and parks
// the thread in between; it never spins. It is for threads that are not
// already inside a runtime context: a call from a runtime worker or from a
// library callback (which runs inside the runtime's context) is refused with
// BlockError::Refused instead of blocking the work it would wait for.
//
// block_on_sdk_in_place may also be called from inside a multi-thread
// runtime's context: a worker hands its scheduling duties to a helper thread
// meanwhile, and a thread that is itself waiting in a block_on nests. Only a
// current-thread runtime's thread is refused.
//
// The operation must own everything it uses (by-value arguments, shared
// references), so the calling thread holds no borrowed state while it waits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kivo_core/result.hpp"
#include "kivo_rt/runtime.hpp"
#include "kivo_rt/task.hpp"

namespace kivo_sdk_c {

struct BlockError {
  enum class Kind {
    Refused,   // called on a thread that must not block on the runtime
    Panicked,  // the operation threw
    Cancelled  // the runtime went away before the operation finished
  };
  Kind kind = Kind::Refused;
  std::string message;  // the fault's text for Panicked
};

// The failure's status and last error for the exported function `fn`:
// KIVO_ERR_INVALID_ARG with "{fn}: cannot block on an SDK callback or runtime
// thread" for a refusal, an internal fault otherwise.
std::int32_t report_block_error(const char* fn, const BlockError& e) noexcept;

// True when the calling thread is inside a runtime's context (a worker, a
// library callback, or a thread waiting in a block_on).
bool on_runtime_thread() noexcept;

// For an exported function that waits on the device on the calling thread
// without going through block_on_sdk: on a runtime thread the refusal's
// status (with its last error), else none. A subscription's pump thread may
// wait: no SDK work waits for it, so a host may call such a function from
// its subscription callback.
std::optional<std::int32_t> refuse_on_runtime_thread(const char* fn) noexcept;

// Marks the calling thread as a subscription's pump thread (or not) for
// refuse_on_runtime_thread.
void set_pump_thread_mark(bool on) noexcept;

namespace detail {
BlockError from_block_on_error(const kivo::rt::BlockOnError& e);
}  // namespace detail

template <class T>
kivo::Result<kivo::rt::Unitify<T>, BlockError> block_on_sdk(const kivo::rt::Handle& rt, kivo::rt::Task<T> op) {
  if (on_runtime_thread()) return kivo::err(BlockError{BlockError::Kind::Refused, {}});
  return rt.block_on(std::move(op)).map_err(detail::from_block_on_error);
}

template <class T>
kivo::Result<kivo::rt::Unitify<T>, BlockError> block_on_sdk_in_place(const kivo::rt::Handle& rt, kivo::rt::Task<T> op) {
  return rt.block_on(std::move(op)).map_err(detail::from_block_on_error);
}

}  // namespace kivo_sdk_c
