// A runtime's state, made here; its workers and helpers are in workers.cpp,
// its blocking pool in blocking_pool.cpp, its shutdown in shutdown.cpp.
#include "runtime_core.hpp"

#include <algorithm>

#include "orphan_threads.hpp"

namespace kivo::rt::detail {

RuntimeCore::RuntimeCore(std::string name, Flavor flavor, std::size_t max_blocking)
    : name_(std::move(name)),
      flavor_(flavor),
      max_blocking_(std::max<std::size_t>(1, max_blocking)),
      guard_(asio::make_work_guard(io_)) {
  OrphanThreads::get().install_last_sweep();
}

}  // namespace kivo::rt::detail
