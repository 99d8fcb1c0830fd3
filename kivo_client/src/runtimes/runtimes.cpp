/*
 * Supplies multi-threaded runtimes. Three accessors build theirs on first use and return the same
 * process-wide one afterwards, either passing a build failure on or ending the process; the last
 * builds a new runtime per call and leaves it to the caller.
 */
#include "kivo_client/runtimes/runtimes.hpp"

#include <string>
#include <string_view>

#include "fatal.hpp"
#include "kivo_client/log_targets.hpp"

namespace kivo_client {

namespace {

using RuntimeResult = kivo::Result<kivo::rt::Runtime, kivo::rt::RuntimeError>;

// Failures are logged where the messaging sessions these runtimes serve log.

// Process-wide runtimes are never destroyed: tasks may run on them until the
// process ends (their workers stop at exit).
std::shared_ptr<kivo::rt::Runtime> keep(RuntimeResult built) {
  // `built` must hold a runtime; both callers check that first.
  auto& rt = kivo::rt::keep_until_exit(std::move(built).value());
  // The deleter does nothing, so dropping the last pointer does not stop the runtime.
  return std::shared_ptr<kivo::rt::Runtime>(&rt, [](kivo::rt::Runtime*) {});
}

std::shared_ptr<kivo::rt::Runtime> build_or_die(const char* what) {
  auto built = kivo::rt::Runtime::multi_thread();
  if (!built.ok()) detail::log_and_abort(log_target::kZenohSession, std::string(what) + ": " + built.error().message);
  return keep(std::move(built));
}

}  // namespace

kivo::Result<std::shared_ptr<kivo::rt::Runtime>, std::string> bridge_runtime() {
  // Initialised once, even with concurrent first calls. A failure is stored as well, so later
  // calls return the same error without trying again.
  static const kivo::Result<std::shared_ptr<kivo::rt::Runtime>, std::string> cell =
      []() -> kivo::Result<std::shared_ptr<kivo::rt::Runtime>, std::string> {
    auto built = kivo::rt::Runtime::multi_thread({.thread_name = "kivo-bridge", .worker_threads = 2});
    if (!built.ok()) return kivo::err("Bridge runtime: " + built.error().message);
    return keep(std::move(built));
  }();
  return cell;
}

std::shared_ptr<kivo::rt::Runtime> native_hand_shared_runtime() {
  static const auto rt = build_or_die("Failed to create the shared runtime of the native-hand back-end");
  return rt;
}

std::shared_ptr<kivo::rt::Runtime> fallback_runtime() {
  static const auto rt = build_or_die("Failed to create fallback runtime");
  return rt;
}

RuntimeResult single_worker_runtime() { return kivo::rt::Runtime::multi_thread({.worker_threads = 1}); }

}  // namespace kivo_client
