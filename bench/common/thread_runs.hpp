// How often each thread of this process has been put on a CPU, from
// /proc/self/task/*/schedstat (its third field): the difference of two
// snapshots counts the thread runs, wake-ups roughly, of what ran between.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace kivo_bench {

struct ThreadRun {
  std::string name;  // as the system keeps it (15 bytes)
  std::uint64_t runs = 0;
};
using ThreadRuns = std::map<int, ThreadRun>;  // by thread id

inline ThreadRuns thread_runs() {
  ThreadRuns out;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    ThreadRun r;
    std::getline(std::ifstream(base + "/comm"), r.name);
    std::uint64_t ns = 0, waited = 0;
    std::ifstream(base + "/schedstat") >> ns >> waited >> r.runs;
    out[std::atoi(e->d_name)] = std::move(r);
  }
  ::closedir(d);
  return out;
}

// Runs between two snapshots by thread name (threads that started meanwhile
// count from zero).
inline std::map<std::string, std::uint64_t> runs_by_name(const ThreadRuns& before, const ThreadRuns& after) {
  std::map<std::string, std::uint64_t> out;
  for (const auto& [tid, now] : after) {
    auto it = before.find(tid);
    out[now.name] += now.runs - (it == before.end() ? 0 : std::min(now.runs, it->second.runs));
  }
  return out;
}

// The sum over threads whose name starts with `prefix` (all when empty).
inline std::uint64_t runs_of(const std::map<std::string, std::uint64_t>& by_name, const std::string& prefix = {}) {
  std::uint64_t sum = 0;
  for (const auto& [name, runs] : by_name) {
    if (name.rfind(prefix, 0) == 0) sum += runs;
  }
  return sum;
}

}  // namespace kivo_bench
