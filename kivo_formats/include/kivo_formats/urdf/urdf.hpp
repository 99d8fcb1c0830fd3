// URDF robot descriptions: the links and joints of a document, as far as
// kinematics needs them (names, joint types, parent and child links, origins,
// axes and limits). Visuals, collisions, inertials and materials are read
// over.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/result.hpp"

namespace kivo_formats::urdf {

using Vec3 = std::array<double, 3>;

// The joint types URDF knows, in this order.
enum class JointType { Revolute, Continuous, Prismatic, Fixed, Floating, Planar, Spherical };

// "Revolute", "Continuous", ...
std::string_view joint_type_name(JointType type);

struct Origin {
  Vec3 xyz{0, 0, 0};  // metres
  Vec3 rpy{0, 0, 0};  // roll, pitch, yaw: Rz(yaw) * Ry(pitch) * Rx(roll)
  bool operator==(const Origin&) const = default;
};

struct Limit {
  double lower = 0;
  double upper = 0;
  double effort = 0;
  double velocity = 0;
  bool operator==(const Limit&) const = default;
};

struct Link {
  std::string name;
  bool operator==(const Link&) const = default;
};

struct Joint {
  std::string name;
  JointType type = JointType::Fixed;
  std::string parent;  // link name
  std::string child;   // link name
  Origin origin;       // zeros when the joint has none
  Vec3 axis{1, 0, 0};  // as written, 1 0 0 when absent
  std::optional<Limit> limit;
  bool operator==(const Joint&) const = default;
};

// Links and joints in document order; names that occur twice are kept twice.
struct Robot {
  std::string name;
  std::vector<Link> links;
  std::vector<Joint> joints;
};

// Why a document was refused, naming the element: "joint 'thumb_ip': ...".
struct UrdfError {
  std::string message;
  const std::string& text() const { return message; }
  bool operator==(const UrdfError&) const = default;
};

// Reads a URDF document. Refuses text that is not XML, a root other than
// `robot`, a link or joint without a name, a joint without parent or child
// link, an unknown joint type, an unreadable number or vector (a vector is
// exactly three numbers), and a revolute or prismatic joint without `limit`.
kivo::Result<Robot, UrdfError> parse_urdf(std::string_view text);

}  // namespace kivo_formats::urdf
