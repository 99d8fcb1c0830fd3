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
 * One SDK user (56 bytes). Every string is a NUL-terminated UTF-8 copy owned
 * by the record; the record's free function releases them.
 */
typedef struct KivoUserInfo {
  char* user_id;      /* the user's id (empty for the default user) */
  char* display_name; /* the display name */
  char* description;  /* the description, NULL when the user has none */
  char* external_id;  /* the external id, NULL when the user has none */
  bool is_default;    /* true for the default user */
  char* created_at;   /* creation time (RFC 3339 text) */
  char* updated_at;   /* last change (RFC 3339 text) */
} KivoUserInfo;

KIVO_C_END

#endif /* KIVO_SDK_C_USER_INFO_H */
