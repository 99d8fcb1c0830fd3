/*
 * Copies mid-sized payloads into recycled vectors and hands them out as shared Bytes. The shared
 * pointer's deleter puts the vector back on a mutex-guarded free list, or deletes it when over the
 * limits. The next pooled copy takes the vector returned last.
 */
#include "payload_pool.hpp"

#include <memory>
#include <mutex>
#include <vector>

namespace kivo::zenoh::detail {

namespace {

using Buffer = std::vector<std::uint8_t>;

struct Pool {
  std::mutex m;
  std::vector<Buffer*> free;
  std::size_t bytes = 0;  // capacity of the free buffers
};

// Never destroyed: payloads may be released while the process exits.
Pool& pool() {
  static auto* p = new Pool;
  return *p;
}

struct GiveBack {
  void operator()(const Buffer* released) const {
    auto* b = const_cast<Buffer*>(released);
    auto& p = pool();
    {
      std::lock_guard lk(p.m);
      // Capacity counts, not payload size: a buffer that held 60000 bytes and then 2000 still
      // weighs at least 60000.
      if (b->capacity() <= PayloadPool::kPooledUpTo && p.bytes + b->capacity() <= PayloadPool::kKeepBytes) {
        p.bytes += b->capacity();
        p.free.push_back(b);
        return;
      }
    }
    delete b;
  }
};

}  // namespace

Bytes PayloadPool::copy(std::span<const std::uint8_t> data) {
  if (data.size() <= kPooledAbove || data.size() > kPooledUpTo) return Bytes(Buffer(data.begin(), data.end()));
  Buffer* b = nullptr;
  {
    auto& p = pool();
    std::lock_guard lk(p.m);
    if (!p.free.empty()) {
      b = p.free.back();
      p.free.pop_back();
      // Subtracted before assign() can grow the buffer; GiveBack adds the capacity it has on
      // return.
      p.bytes -= b->capacity();
    }
  }
  if (!b) b = new Buffer;
  b->assign(data.begin(), data.end());
  return Bytes(std::shared_ptr<const Buffer>(b, GiveBack{}));
}

std::size_t PayloadPool::held() {
  auto& p = pool();
  std::lock_guard lk(p.m);
  return p.bytes;
}

}  // namespace kivo::zenoh::detail
