// Topic lists for the host: each entry owns a heap copy of its path (NULL
// when the path holds a NUL byte); the array and the strings come from
// malloc.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "kivo_sdk/types/resource_summary.hpp"
#include "kivo_sdk_c.h"

namespace kivo_sdk_c {

// The entries in list order with `is_global` set as given; an empty list
// gives NULL and 0. Throws std::bad_alloc when memory runs out (nothing is
// left allocated).
std::pair<KivoTopicInfo*, std::size_t> topic_info_array(const std::vector<kivo_sdk::TopicSummary>& topics,
                                                        bool is_global);

// Releases an array of topic_info_array; NULL does nothing.
void free_topic_info_array(KivoTopicInfo* array, std::size_t count) noexcept;

}  // namespace kivo_sdk_c
