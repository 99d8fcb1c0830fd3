// Reads arbitrary input as a URDF document. What it accepts keeps the
// reader's promises: every link and joint has a name, every joint a parent
// and a child link, and every revolute or prismatic joint a limit.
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
  for (const Link& l : robot->links) {
    if (l.name.empty()) std::abort();
  }
  for (const Joint& j : robot->joints) {
    if (j.name.empty() || j.parent.empty() || j.child.empty()) std::abort();
    if ((j.type == JointType::Revolute || j.type == JointType::Prismatic) && !j.limit) std::abort();
  }
  return 0;
}
