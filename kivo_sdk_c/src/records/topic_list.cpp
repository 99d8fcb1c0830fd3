/*
 * Builds a topic array with plain calloc and malloc, and frees it again. Here an empty list is
 * NULL with count 0, not a sentinel, so the free function needs only a NULL test.
 */
#include "records/topic_list.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

namespace kivo_sdk_c {

std::pair<KivoTopicInfo*, std::size_t> topic_info_array(const std::vector<kivo_sdk::TopicSummary>& topics,
                                                        bool is_global) {
  if (topics.empty()) return {nullptr, 0};
  // Zeroed, so an entry skipped for a NUL byte keeps a NULL path, which free accepts.
  auto* out = static_cast<KivoTopicInfo*>(std::calloc(topics.size(), sizeof(KivoTopicInfo)));
  if (out == nullptr) throw std::bad_alloc();
  for (std::size_t i = 0; i < topics.size(); ++i) {
    const std::string& path = topics[i].path;
    out[i].is_global = is_global ? 1 : 0;
    if (path.find('\0') != std::string::npos) continue;
    auto* s = static_cast<char*>(std::malloc(path.size() + 1));
    if (s == nullptr) {
      // Entry i has no string yet, so freeing the i entries before it and the array covers
      // everything.
      free_topic_info_array(out, i);
      throw std::bad_alloc();
    }
    // The extra byte is the terminator: "a/b" takes 4 bytes.
    std::memcpy(s, path.c_str(), path.size() + 1);
    out[i].path = s;
  }
  return {out, topics.size()};
}

void free_topic_info_array(KivoTopicInfo* array, std::size_t count) noexcept {
  if (array == nullptr) return;
  for (std::size_t i = 0; i < count; ++i) std::free(array[i].path);
  std::free(array);
}

}  // namespace kivo_sdk_c
