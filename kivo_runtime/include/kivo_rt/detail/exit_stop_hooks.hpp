// What the exit stop of the kept runtimes reports as it goes, for the tests
// of the exit: the process runs without hooks; a test that exits in a child
// sets its own before it keeps a runtime. Nothing outside the runtime's own
// tests includes this header.
#pragma once

#include <cstddef>

namespace kivo::rt::detail {

// Called from the exit handler of the kept runtimes, in each one's stop:
// `threads_taken` once the stop holds every thread it joins; `stopped` at its
// end, with the number of threads started since that nothing joins or
// detaches. A null hook is not called.
struct ExitStopHooks {
  void (*threads_taken)() = nullptr;
  void (*stopped)(std::size_t threads_left) = nullptr;
};

// The hooks every later exit stop calls (none until this is called).
void set_exit_stop_hooks(ExitStopHooks hooks) noexcept;

}  // namespace kivo::rt::detail
