/*
 * Turns command values into postcard payload bytes. A port is encoded directly as a schema u16,
 * while joint entries are first regrouped into a record of three parallel lists, which is encoded
 * in a second call.
 */
#include "commands/encodings.hpp"

#include "kivo_core/codec/postcard.hpp"

namespace kivo_sdk_c::commands {

namespace schemas = kivo_core::schemas;

std::vector<std::uint8_t> encode_data_port(std::uint16_t port) {
  return kivo_core::codec::encode_postcard(schemas::u16{port});
}

schemas::HandJointCommand hand_joint_command(std::uint32_t seq, JointCommandEntries entries) {
  schemas::HandJointCommand c;
  c.seq = seq;
  c.position.reserve(entries.size());
  c.velocity.reserve(entries.size());
  c.effort.reserve(entries.size());
  // An entry {1, 2, 3} at index 4 ends up as position[4] = 1.0, velocity[4] = 2.0 and effort[4] =
  // 3.0.
  for (const auto& e : entries) {
    c.position.push_back(static_cast<double>(e[0]));
    c.velocity.push_back(static_cast<double>(e[1]));
    c.effort.push_back(static_cast<double>(e[2]));
  }
  return c;
}

std::vector<std::uint8_t> encode_hand_joint_command(const schemas::HandJointCommand& command) {
  return kivo_core::codec::encode_postcard(command);
}

}  // namespace kivo_sdk_c::commands
