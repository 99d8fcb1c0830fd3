/*
 * Builds and frees the arrays of parameter and topic records, each owning a C string for its path.
 * Both builders go through build_array, which undoes partial work when memory runs out. The free
 * functions need the count returned with the array, as it is stored nowhere else.
 */
#include "records/path_info.hpp"

#include <cstdlib>

#include "records/host_arrays.hpp"

namespace kivo_sdk_c {

namespace {

// Fills a fresh array of `count` records from `make(i, record)`, freeing
// everything when a step throws.
template <class Record, class Make, class Free>
std::pair<Record*, std::size_t> build_array(std::size_t count, Make&& make, Free&& release) {
  // Outside the try, since a throw here leaves nothing to undo.
  Record* array = host_array<Record>(count);
  std::size_t filled = 0;
  try {
    for (; filled < count; ++filled) make(filled, array[filled]);
  } catch (...) {
    // `filled` excludes the record whose `make` threw, so `make` must not throw once it owns
    // something. Both callers allocate the path first and only set flags after it.
    release(array, filled);
    free_host_array(array);
    throw;
  }
  return {array, count};
}

void free_paths(auto* array, std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; ++i) std::free(array[i].path);
}

}  // namespace

std::pair<KivoParamInfo*, std::size_t> param_info_array(const std::vector<kivo_sdk::ResourceSummary>& entries) {
  // Filtered first because the array size must be known before allocation: entries that are
  // readable, neither and writable give a count of 2. The pointers refer into `entries`, which is
  // not changed meanwhile.
  std::vector<const kivo_sdk::ResourceSummary*> kept;
  for (const auto& e : entries) {
    if (e.can_get || e.can_set) kept.push_back(&e);
  }
  return build_array<KivoParamInfo>(
      kept.size(),
      [&](std::size_t i, KivoParamInfo& out) {
        // A path holding a NUL byte gives NULL here, but the entry stays and is counted.
        out.path = host_c_string(kept[i]->path);
        out.readable = kept[i]->can_get ? 1 : 0;
        out.writable = kept[i]->can_set ? 1 : 0;
      },
      [](KivoParamInfo* a, std::size_t n) { free_paths(a, n); });
}

std::pair<KivoTopicInfo*, std::size_t> topic_info_array(const std::vector<kivo_sdk::TopicSummary>& entries,
                                                        bool is_global) {
  return build_array<KivoTopicInfo>(
      entries.size(),
      [&](std::size_t i, KivoTopicInfo& out) {
        out.path = host_c_string(entries[i].path);
        out.is_global = is_global ? 1 : 0;
      },
      [](KivoTopicInfo* a, std::size_t n) { free_paths(a, n); });
}

void free_param_info_array(KivoParamInfo* array, std::size_t count) noexcept {
  // A count of 0 means the array is the static sentinel, which owns nothing.
  if (array == nullptr || count == 0) return;
  free_paths(array, count);
  free_host_array(array);
}

void free_topic_info_array(KivoTopicInfo* array, std::size_t count) noexcept {
  if (array == nullptr || count == 0) return;
  free_paths(array, count);
  free_host_array(array);
}

}  // namespace kivo_sdk_c
