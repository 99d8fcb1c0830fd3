/*
 * Reads the CPU counters of the process's threads from /proc and turns two such snapshots into use
 * per thread name. thread_samples() is called before and after the work; cpu_by_name() subtracts
 * thread by thread and adds up under the name, runs_by_name() keeps only the run counts, and
 * runs_of() sums those by prefix. A thread that ended before the second snapshot isn't counted,
 * since only that one is walked.
 */
#include "thread_cpu.hpp"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace kivo_bench {

std::map<int, ThreadSample> thread_samples() {
  std::map<int, ThreadSample> out;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    ThreadSample s;
    std::getline(std::ifstream(base + "/comm"), s.name);
    std::uint64_t waited = 0;
    // The second number has to be read to reach the third. A thread that exits before the open
    // leaves the counters at 0.
    std::ifstream(base + "/schedstat") >> s.cpu.ns >> waited >> s.cpu.runs;
    out[std::atoi(e->d_name)] = std::move(s);
  }
  ::closedir(d);
  return out;
}

std::map<std::string, ThreadCpu> cpu_by_name(const std::map<int, ThreadSample>& before,
                                             const std::map<int, ThreadSample>& after) {
  std::map<std::string, ThreadCpu> out;
  for (const auto& [tid, s] : after) {
    ThreadCpu start;
    if (auto it = before.find(tid); it != before.end()) start = it->second.cpu;
    auto& sum = out[s.name];
    // The min keeps the unsigned difference from wrapping: 500 before and 300 after, as when a
    // thread id is reused, gives 0.
    sum.ns += s.cpu.ns - std::min(s.cpu.ns, start.ns);
    sum.runs += s.cpu.runs - std::min(s.cpu.runs, start.runs);
  }
  return out;
}

std::map<std::string, std::uint64_t> runs_by_name(const std::map<int, ThreadSample>& before,
                                                  const std::map<int, ThreadSample>& after) {
  std::map<std::string, std::uint64_t> out;
  for (const auto& [name, cpu] : cpu_by_name(before, after)) out[name] = cpu.runs;
  return out;
}

std::uint64_t runs_of(const std::map<std::string, std::uint64_t>& by_name, const std::string& prefix) {
  std::uint64_t sum = 0;
  for (const auto& [name, runs] : by_name) {
    if (name.rfind(prefix, 0) == 0) sum += runs;
  }
  return sum;
}

}  // namespace kivo_bench
