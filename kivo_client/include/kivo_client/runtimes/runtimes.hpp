// The asynchronous runtimes the device client creates. All are multi-threaded
// (the messaging layer does not run on a single-threaded scheduler); the three
// process-wide ones are built on first use and live until the process ends.
#pragma once

#include <memory>
#include <string>

#include "kivo_core/result.hpp"
#include "kivo_rt/runtime.hpp"

namespace kivo_client {

// Two workers named "kivo-bridge". A failed build is kept: this and every later
// call fail with "Bridge runtime: <error>".
kivo::Result<std::shared_ptr<kivo::rt::Runtime>, std::string> bridge_runtime();
// The runtime the in-process hand back-end shares (one worker per processor).
// A failed build ends the process.
std::shared_ptr<kivo::rt::Runtime> native_hand_shared_runtime();
// The runtime that runs asynchronous operations started outside any runtime.
// A failed build ends the process.
std::shared_ptr<kivo::rt::Runtime> fallback_runtime();
// A new runtime with one worker, owned by the caller.
kivo::Result<kivo::rt::Runtime, kivo::rt::RuntimeError> single_worker_runtime();

}  // namespace kivo_client
