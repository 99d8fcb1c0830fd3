/*
 * The C interface of the kivo device SDK: one header per family of functions,
 * all included here. Plain C11 (also valid C++), standard C headers only.
 *
 * Conventions shared by every family (details in kivo_sdk_c/common.h):
 * - Most functions return an int32_t status: 0 (KIVO_OK) on success, a
 *   negative KIVO_ERR_* code on failure. A failure leaves a message in the
 *   calling thread's last-error slot (kivo_last_error); success leaves the
 *   slot unchanged.
 * - Everything the library allocates for the host has a matching free
 *   function; every free and release function accepts NULL.
 * - No function lets an exception or any other fault escape into the host:
 *   an internal failure is reported as KIVO_ERR_INTERNAL.
 */
#ifndef KIVO_SDK_C_H
#define KIVO_SDK_C_H

#include "kivo_sdk_c/common.h"
#include "kivo_sdk_c/connect.h"
#include "kivo_sdk_c/core.h"
#include "kivo_sdk_c/device.h"
#include "kivo_sdk_c/glove.h"
#include "kivo_sdk_c/glove_offline.h"
#include "kivo_sdk_c/pubsub.h"
#include "kivo_sdk_c/recording.h"
#include "kivo_sdk_c/records.h"
#include "kivo_sdk_c/retarget.h"
#include "kivo_sdk_c/topic_info.h"
/* first-generation hand */
#include "kivo_sdk_c/hand.h"

/* Glove calibration. */
#include "kivo_sdk_c/glove_calibration.h"
#include "kivo_sdk_c/user_info.h"

/* Second-generation hand family. */
#include "kivo_sdk_c/comm_diagnostics.h"
#include "kivo_sdk_c/hand2.h"
#include "kivo_sdk_c/joint_command.h"

/* Users and user-data bundles. */
#include "kivo_sdk_c/users.h"

#endif /* KIVO_SDK_C_H */
