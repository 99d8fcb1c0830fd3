/*
 * Defines each thread's scheduler state, constant-initialized so that no access has to run an
 * initializer first.
 */
#include "thread_context.hpp"

namespace kivo::rt::detail {

constinit thread_local ThreadCtx tl_ctx;
constinit thread_local bool tl_waking_after_io = false;
constinit thread_local bool tl_continuing = false;
constinit thread_local std::chrono::nanoseconds tl_spin_budget{0};

}  // namespace kivo::rt::detail
