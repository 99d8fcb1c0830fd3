/*
 * One joint's command of a joint-command frame: the record both hand
 * generations' joint-command publishers take, 20 of them in joint order.
 */
#ifndef KIVO_SDK_C_JOINT_COMMAND_H
#define KIVO_SDK_C_JOINT_COMMAND_H

#include "kivo_sdk_c/common.h"

KIVO_C_BEGIN

/* Target of one joint: position (radians), velocity and effort; 12 bytes. */
typedef struct KivoJointCommand {
  float position;
  float velocity;
  float effort;
} KivoJointCommand;

KIVO_C_END

#endif /* KIVO_SDK_C_JOINT_COMMAND_H */
