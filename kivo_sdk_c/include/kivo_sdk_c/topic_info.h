/*
 * KivoTopicInfo: one entry of a topic list (kivo_list_global_topics and the
 * device's topic list).
 */
#ifndef KIVO_SDK_C_TOPIC_INFO_H
#define KIVO_SDK_C_TOPIC_INFO_H

#include "kivo_sdk_c/common.h"

KIVO_C_BEGIN

/*
 * One topic. 16 bytes, alignment 8. Arrays of these come from
 * kivo_dev_list_topics and kivo_list_global_topics and are freed with
 * kivo_topic_array_free.
 */
typedef struct KivoTopicInfo {
  char* path;        /* the topic path, NUL-terminated; NULL when the path holds a NUL byte */
  uint8_t is_global; /* 0 for a topic of the device, 1 for a global topic */
} KivoTopicInfo;

KIVO_C_END

#endif /* KIVO_SDK_C_TOPIC_INFO_H */
