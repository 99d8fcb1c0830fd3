// The simplest virtual-resource work: copies its primary input to its output
// until the input closes (lag is skipped over).
#pragma once

#include <utility>

#include "kivo_client/stream/stream.hpp"
#include "kivo_rt/runtime.hpp"

namespace kivo_sdk::test_support {

inline kivo::rt::Task<void> pass_through(kivo_client::stream::StreamReceiver in,
                                         kivo_client::stream::StreamSender out) {
  for (;;) {
    auto next = in.recv();
    auto got = co_await next;
    if (got.ok()) {
      (void)out.send(std::move(got).value());
      continue;
    }
    if (got.error().is_closed()) co_return;
  }
}

}  // namespace kivo_sdk::test_support
