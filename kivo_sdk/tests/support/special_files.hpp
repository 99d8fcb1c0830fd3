// Special files where users' and cache files are expected (a FIFO without a
// writer, a symbolic link to /dev/zero), and a call run on a thread of its own
// so that a reader that would block on one fails its test instead of hanging.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

namespace kivo_sdk::testing {

enum class SpecialFile { Fifo, LinkToDevZero };

struct SpecialFileCase {
  const char* name;
  SpecialFile kind;
};

inline constexpr SpecialFileCase kSpecialFiles[] = {
    {"FIFO", SpecialFile::Fifo},
    {"link to /dev/zero", SpecialFile::LinkToDevZero},
};

inline void place_special_file(SpecialFile kind, const std::filesystem::path& at) {
  std::filesystem::create_directories(at.parent_path());
  if (kind == SpecialFile::Fifo) {
    ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
  } else {
    std::filesystem::create_symlink("/dev/zero", at);
  }
}

template <class R>
struct BoundedCall {
  R value;
  std::chrono::steady_clock::duration took;  // of the call alone
};

// Runs `call` on a thread of its own and waits for it up to `bound`: its
// result and how long it took, or none when it has not returned by then (the
// thread is left blocked; the failing test goes on).
template <class F>
std::optional<BoundedCall<std::invoke_result_t<F>>> call_within(F call, std::chrono::milliseconds bound) {
  using R = std::invoke_result_t<F>;
  struct State {
    std::mutex m;
    std::condition_variable cv;
    std::optional<BoundedCall<R>> done;
  };
  auto state = std::make_shared<State>();
  std::thread([state, call = std::move(call)]() mutable {
    const auto start = std::chrono::steady_clock::now();
    R value = call();
    const auto took = std::chrono::steady_clock::now() - start;
    std::lock_guard lk(state->m);
    state->done.emplace(BoundedCall<R>{std::move(value), took});
    state->cv.notify_all();
  }).detach();
  std::unique_lock lk(state->m);
  if (!state->cv.wait_for(lk, bound, [&] { return state->done.has_value(); })) return std::nullopt;
  return std::move(state->done);
}

}  // namespace kivo_sdk::testing
