// The joint-command publisher handle of the first-generation hand: the
// device's raw publisher of "joint_command" and the sequence numbers of its
// sends.
#pragma once

#include "commands/encodings.hpp"
#include "frame/handle.hpp"
#include "kivo_client/backend/raw_publisher.hpp"
#include "kivo_sdk_c.h"

namespace kivo_sdk_c {

struct HandCommandPublisher {
  explicit HandCommandPublisher(kivo_client::RawPublisher p) : publisher(std::move(p)) {}
  kivo_client::RawPublisher publisher;
  commands::JointCommandSeq seq;
};

}  // namespace kivo_sdk_c

struct ZuveZaveJointCommandPublisher : kivo_sdk_c::HandleCell<kivo_sdk_c::HandCommandPublisher> {};
