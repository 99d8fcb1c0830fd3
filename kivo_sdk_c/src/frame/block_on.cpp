/*
 * Decides whether the calling thread may wait on the runtime, and turns a wait that failed into a
 * status plus a last error. Refusals found here and errors mapped from the runtime's block_on
 * share one BlockError type. report_block_error is where a kind becomes a status.
 */
#include "frame/block_on.hpp"

#include <fmt/format.h>

#include "frame/call_frame.hpp"

namespace kivo_sdk_c {

bool on_runtime_thread() noexcept { return kivo::rt::current_flavor() != kivo::rt::Flavor::None; }

namespace {
thread_local bool t_pump_thread = false;
}  // namespace

void set_pump_thread_mark(bool on) noexcept { t_pump_thread = on; }

std::optional<std::int32_t> refuse_on_runtime_thread(const char* fn) noexcept {
  // The pump mark is tested first, so a marked thread passes even inside a runtime context.
  if (t_pump_thread || !on_runtime_thread()) return std::nullopt;
  return report_block_error(fn, BlockError{BlockError::Kind::Refused, {}});
}

namespace detail {
BlockError from_block_on_error(const kivo::rt::BlockOnError& e) {
  using K = kivo::rt::BlockOnError::Kind;
  switch (e.kind) {
    case K::CurrentThreadRuntime: return {BlockError::Kind::Refused, e.message};
    case K::Panicked: return {BlockError::Kind::Panicked, e.message};
    // Leaves the switch for the return below it, which also serves a kind outside the enum.
    case K::Cancelled: break;
  }
  return {BlockError::Kind::Cancelled, e.message};
}
}  // namespace detail

std::int32_t report_block_error(const char* fn, const BlockError& e) noexcept {
  switch (e.kind) {
    case BlockError::Kind::Refused:
      try {
        return fail(kErrInvalidArg, fmt::format("{}: cannot block on an SDK callback or runtime thread", fn));
      } catch (...) {
        return kErrInvalidArg;
      }
    case BlockError::Kind::Panicked: return internal_fault(fn, e.message);
    case BlockError::Kind::Cancelled: break;
  }
  return internal_fault(fn, "the runtime stopped before the operation finished");
}

}  // namespace kivo_sdk_c
