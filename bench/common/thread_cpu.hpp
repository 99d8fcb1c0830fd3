// CPU use of this process's threads, read from /proc/self/task/*: what a
// benchmark compares between two moments, per thread or per thread name.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace kivo_bench {

// CPU time (ns) of a thread and how many times it was put on a CPU.
struct ThreadCpu {
  std::uint64_t ns = 0;
  std::uint64_t runs = 0;
};

struct ThreadSample {
  std::string name;  // the thread's name (15 bytes at most)
  ThreadCpu cpu;
};

// Every live thread of this process, by thread id.
std::map<int, ThreadSample> thread_samples();

// What each thread name used between two samples, threads that started in
// between counted from zero.
std::map<std::string, ThreadCpu> cpu_by_name(const std::map<int, ThreadSample>& before,
                                             const std::map<int, ThreadSample>& after);

// The runs alone (thread wake-ups, roughly) between two samples, by name.
std::map<std::string, std::uint64_t> runs_by_name(const std::map<int, ThreadSample>& before,
                                                  const std::map<int, ThreadSample>& after);

// The sum over the names that start with `prefix` (all when empty).
std::uint64_t runs_of(const std::map<std::string, std::uint64_t>& by_name, const std::string& prefix = {});

}  // namespace kivo_bench
