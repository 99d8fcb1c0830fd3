// The parameter and topic arrays of the device and global-topic lists.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "kivo_sdk/types/resource_summary.hpp"
#include "kivo_sdk_c/device.h"

namespace kivo_sdk_c {

// One KivoParamInfo per entry that can be read or written, in order. Throws
// std::bad_alloc (having freed what it made) when memory runs out.
std::pair<KivoParamInfo*, std::size_t> param_info_array(const std::vector<kivo_sdk::ResourceSummary>& entries);

// One KivoTopicInfo per entry, in order, each with `is_global`. Throws like
// param_info_array.
std::pair<KivoTopicInfo*, std::size_t> topic_info_array(const std::vector<kivo_sdk::TopicSummary>& entries,
                                                        bool is_global);

// Free each non-NULL path, then the array; NULL or a count of 0 does nothing.
void free_param_info_array(KivoParamInfo* array, std::size_t count) noexcept;
void free_topic_info_array(KivoTopicInfo* array, std::size_t count) noexcept;

}  // namespace kivo_sdk_c
