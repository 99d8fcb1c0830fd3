/*
 * The SDK user record: one local SDK user as the library hands it to the
 * host (the users family returns it, and a glove calibration result names the
 * user its hand model was stored for).
 */
#ifndef KIVO_SDK_C_USER_INFO_H
#define KIVO_SDK_C_USER_INFO_H

#include <stdbool.h>

#include "kivo_sdk_c/common.h"

KIVO_C_BEGIN

/*
 * One SDK user. 56 bytes, alignment 8. Every string is a NUL-terminated UTF-8
 * text owned by the record and freed with kivo_user_info_free (or, for the
 * elements of a list, kivo_user_info_array_free; within a glove calibration
 * result, with the result).
 */
typedef struct KivoUserInfo {
  char* user_id;      /* "u_" and 32 hexadecimal digits; "" for the default user */
  char* display_name; /* unique among the users; "Default" for the default user */
  char* description;  /* NULL when the user has none */
  char* external_id;  /* NULL when the user has none */
  bool is_default;    /* true for the default user */
  char* created_at;   /* RFC 3339 time text */
  char* updated_at;   /* RFC 3339 time text of the last change */
} KivoUserInfo;

KIVO_C_END

#endif /* KIVO_SDK_C_USER_INFO_H */
