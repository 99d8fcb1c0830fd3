// Reads arbitrary input as a URDF document. A refusal says why; what it
// accepts has a limit on every revolute or prismatic joint. (Names are
// required as attributes; an empty one is a name, as in other URDF readers.)
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kivo_formats/urdf/urdf.hpp"

using namespace kivo_formats::urdf;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto robot = parse_urdf(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!robot) {
    if (robot.error().text().empty()) std::abort();
    return 0;
  }
  for (const Joint& j : robot->joints) {
    if ((j.type == JointType::Revolute || j.type == JointType::Prismatic) && !j.limit) std::abort();
  }
  return 0;
}
