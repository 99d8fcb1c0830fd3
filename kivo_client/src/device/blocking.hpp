// The blocking rule of the synchronous connection operations.
#pragma once

#include <utility>

#include "kivo_client/error/client_error.hpp"
#include "kivo_core/result.hpp"
#include "kivo_rt/runtime.hpp"

namespace kivo_client::device::detail {

inline ClientError from_block_error(const kivo::rt::BlockOnError& e) {
  switch (e.kind) {
    case kivo::rt::BlockOnError::Kind::CurrentThreadRuntime: return ClientError::CurrentThreadRuntimeNotSupported{};
    case kivo::rt::BlockOnError::Kind::Panicked: return ClientError::Protocol{e.message};
    case kivo::rt::BlockOnError::Kind::Cancelled: break;
  }
  // The runtime went away under the work.
  return ClientError::Disconnected{};
}

// Runs `work` to completion and waits for it: outside any runtime on
// `runtime`; on a multi-threaded worker in place on the current runtime (the
// worker's other duties move meanwhile); refused on a single-threaded runtime.
template <class T>
kivo::Result<T, ClientError> block_on(const kivo::rt::Handle& runtime,
                                      kivo::rt::Task<kivo::Result<T, ClientError>> work) {
  using kivo::rt::Flavor;
  std::optional<kivo::rt::Handle> target;
  switch (kivo::rt::current_flavor()) {
    case Flavor::CurrentThread: return kivo::err(ClientError::CurrentThreadRuntimeNotSupported{});
    case Flavor::MultiThread: target = kivo::rt::Handle::try_current(); break;
    case Flavor::None: break;
  }
  if (!target) target = runtime;
  return KIVO_TRY(target->block_on(std::move(work)).map_err(from_block_error));
}

// Spawns on the calling thread's runtime when it has one, else on `runtime`.
template <class T>
kivo::rt::JoinHandle<T> spawn_here_or(const kivo::rt::Handle& runtime, kivo::rt::Task<T> task) {
  if (auto here = kivo::rt::Handle::try_current()) return here->spawn(std::move(task));
  return runtime.spawn(std::move(task));
}

}  // namespace kivo_client::device::detail
