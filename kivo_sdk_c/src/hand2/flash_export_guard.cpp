/*
 * Keeps the serials of running exports in one process-wide set. try_acquire inserts a serial, the
 * guard's destructor erases it, and one mutex covers both and held.
 */
#include "hand2/flash_export_guard.hpp"

#include <mutex>
#include <set>
#include <utility>

namespace kivo_sdk_c::hand2 {

namespace {

struct Running {
  std::mutex mutex;
  std::set<std::string> serials;
};

Running& running() {
  static Running* r = new Running();  // never destroyed: exports may end during exit
  return *r;
}

}  // namespace

std::optional<FlashExportGuard> FlashExportGuard::try_acquire(std::string serial) {
  Running& r = running();
  std::lock_guard lock(r.mutex);
  if (!r.serials.insert(serial).second) return std::nullopt;
  return FlashExportGuard(std::move(serial));
}

bool FlashExportGuard::held(const std::string& serial) {
  Running& r = running();
  std::lock_guard lock(r.mutex);
  return r.serials.count(serial) != 0;
}

FlashExportGuard::FlashExportGuard(FlashExportGuard&& other) noexcept : serial_(std::move(other.serial_)) {
  // A moved-from optional still holds a value, so without this reset the source's destructor would
  // free the serial early.
  other.serial_.reset();
}

FlashExportGuard::~FlashExportGuard() {
  if (!serial_) return;
  Running& r = running();
  std::lock_guard lock(r.mutex);
  r.serials.erase(*serial_);
}

}  // namespace kivo_sdk_c::hand2
