/*
 * KivoTopicInfo: one entry of a topic list (kivo_list_global_topics and the
 * device's topic list).
 */
#ifndef KIVO_SDK_C_TOPIC_INFO_H
#define KIVO_SDK_C_TOPIC_INFO_H

#include "kivo_sdk_c/common.h"

KIVO_C_BEGIN

/* The path is a heap string owned by the array (NULL when the topic's name
 * holds a NUL byte); is_global is 1 for a global topic, 0 for a topic of a
 * device. */
typedef struct KivoTopicInfo {
  char* path;
  uint8_t is_global;
} KivoTopicInfo;

KIVO_C_END

#endif /* KIVO_SDK_C_TOPIC_INFO_H */
