/*
 * Turns URDF text into a Robot. tinyxml2 parses the XML, then parse_urdf walks the direct children
 * of the root, first the links and then the joints, each in file order. One Reader is passed to
 * read_joint for every joint; its helpers store a message and return false, and parse_urdf moves
 * that message into the returned error. Reading stops at the first fault, so a caller gets either
 * a whole Robot or an error.
 */
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <tinyxml2.h>

#include "kivo_formats/urdf/urdf.hpp"

namespace kivo_formats::urdf {
namespace {

// The XML names of the joint types, in JointType order.
constexpr std::string_view kTypeWords[] = {"revolute", "continuous", "prismatic", "fixed",
                                           "floating", "planar",     "spherical"};
// Indexed by the enum value in joint_type_name, so a new joint type needs an entry at the same
// place here, in kTypeWords and in JointType.
constexpr std::string_view kTypeNames[] = {"Revolute", "Continuous", "Prismatic", "Fixed",
                                           "Floating", "Planar",     "Spherical"};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The two failures stay apart so that Reader::checked can pick between two wordings of the
// message.
enum class NumberText { Ok, Unreadable, NonFinite };

// A decimal number filling the whole text. The parser also reads "nan" and
// "inf": no length or angle of a model is either, so they are refused apart.
NumberText parse_number(std::string_view text, double& out) {
  // from_chars accepts a leading minus but no plus, so "+1.5" is read as "1.5".
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  // The end pointer has to reach the end of the text: "1.5m" stops at the m and is refused. Empty
  // text and values out of range for a double, such as "1e999", fail through the error code.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return NumberText::Unreadable;
  return std::isfinite(out) ? NumberText::Ok : NumberText::NonFinite;
}

// Exactly three numbers separated by white space; a non-finite one counts
// once the text reads as three numbers.
NumberText parse_vec3(std::string_view text, Vec3& out) {
  std::size_t n = 0;
  std::size_t i = 0;
  bool finite = true;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    // Only trailing white space was left, so there is no further word to read.
    if (i == text.size()) break;
    std::size_t j = i;
    while (j < text.size() && !is_space(text[j])) ++j;
    // A fourth word is refused before it could be written to out[3].
    if (n == 3) return NumberText::Unreadable;
    const NumberText got = parse_number(text.substr(i, j - i), out[n]);
    if (got == NumberText::Unreadable) return got;
    // A non-finite word does not end the loop, since a later word may still be unreadable: "nan 1
    // x" gives Unreadable, "nan 1 2" gives NonFinite.
    finite = finite && got == NumberText::Ok;
    ++n;
    i = j;
  }
  // Catches one or two numbers and also empty or blank text, where n is still 0.
  if (n != 3) return NumberText::Unreadable;
  return finite ? NumberText::Ok : NumberText::NonFinite;
}

// Reads the attributes of one element of a named link or joint; the first
// fault is kept with the element named.
class Reader {
 public:
  std::optional<UrdfError> error;

  // Returns false in every case, so a caller can record the message and leave with one return
  // statement.
  bool fail(std::string message) {
    if (!error) error = UrdfError{std::move(message)};
    return false;
  }

  // Passes a read attribute, or fails naming the element and what the text
  // is not.
  bool checked(NumberText got, const tinyxml2::XMLElement* e, const char* attr, std::string_view owner, const char* v,
               std::string_view readable, std::string_view finite) {
    if (got == NumberText::Ok) return true;
    return fail(fmt::format("{}: <{}> {}=\"{}\" is not {}", owner, e->Name(), attr, v,
                            got == NumberText::Unreadable ? readable : finite));
  }

  // The text of a required attribute.
  bool text(const tinyxml2::XMLElement* e, const char* attr, std::string_view owner, std::string& out) {
    const char* v = e->Attribute(attr);
    if (!v) return fail(fmt::format("{}: <{}> has no {}", owner, e->Name(), attr));
    out = v;
    return true;
  }
  // An optional vector attribute; `out` keeps its value when absent.
  bool vec3(const tinyxml2::XMLElement* e, const char* attr, std::string_view owner, Vec3& out) {
    const char* v = e->Attribute(attr);
    if (!v) return true;
    return checked(parse_vec3(v, out), e, attr, owner, v, "three numbers", "three finite numbers");
  }
  // An optional number attribute; `out` keeps its value when absent.
  bool number(const tinyxml2::XMLElement* e, const char* attr, std::string_view owner, double& out) {
    const char* v = e->Attribute(attr);
    if (!v) return true;
    // from_chars skips no white space, so it is trimmed here; parse_vec3 does the same by
    // splitting into words. The message still quotes the untrimmed attribute.
    std::string_view t(v);
    while (!t.empty() && is_space(t.front())) t.remove_prefix(1);
    while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
    return checked(parse_number(t, out), e, attr, owner, v, "a number", "a finite number");
  }
};

bool read_joint(Reader& r, const tinyxml2::XMLElement* e, std::size_t index, Joint& j) {
  const char* name = e->Attribute("name");
  // Without a name the joint is identified by its position, counted from 1.
  if (!name) return r.fail(fmt::format("joint #{} has no name", index + 1));
  j.name = name;
  const std::string owner = fmt::format("joint '{}'", j.name);
  const char* type = e->Attribute("type");
  if (!type) return r.fail(owner + " has no type");
  std::size_t t = 0;
  while (t < std::size(kTypeWords) && kTypeWords[t] != type) ++t;
  // The search ran off the table, so the word matched no known type; the comparison is exact,
  // including case.
  if (t == std::size(kTypeWords)) return r.fail(fmt::format("{} has the unknown type '{}'", owner, type));
  // The cast relies on kTypeWords being in enum order: "prismatic" is found at index 2 and becomes
  // the enumerator with value 2.
  j.type = static_cast<JointType>(t);
  const auto* parent = e->FirstChildElement("parent");
  if (!parent) return r.fail(owner + " has no parent");
  if (!r.text(parent, "link", owner, j.parent)) return false;
  const auto* child = e->FirstChildElement("child");
  if (!child) return r.fail(owner + " has no child");
  if (!r.text(child, "link", owner, j.child)) return false;
  if (const auto* o = e->FirstChildElement("origin")) {
    if (!r.vec3(o, "xyz", owner, j.origin.xyz) || !r.vec3(o, "rpy", owner, j.origin.rpy)) return false;
  }
  if (const auto* a = e->FirstChildElement("axis")) {
    if (!r.vec3(a, "xyz", owner, j.axis)) return false;
  }
  if (const auto* l = e->FirstChildElement("limit")) {
    // Starts from the defaults of Limit, which stay in place for each attribute the element leaves
    // out.
    Limit limit;
    if (!r.number(l, "lower", owner, limit.lower) || !r.number(l, "upper", owner, limit.upper) ||
        !r.number(l, "effort", owner, limit.effort) || !r.number(l, "velocity", owner, limit.velocity)) {
      return false;
    }
    j.limit = limit;
  } else if (j.type == JointType::Revolute || j.type == JointType::Prismatic) {
    // Only revolute and prismatic joints must have a limit element; a continuous one may omit it.
    // An element without attributes is enough, as all four are optional.
    return r.fail(fmt::format("{} is {} but has no limit", owner, type));
  }
  return true;
}

}  // namespace

std::string_view joint_type_name(JointType type) { return kTypeNames[static_cast<std::size_t>(type)]; }

kivo::Result<Robot, UrdfError> parse_urdf(std::string_view text) {
  tinyxml2::XMLDocument doc;
  // The length is passed along, so the text need not end in a null character.
  if (doc.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) {
    const char* detail = doc.ErrorStr();
    return kivo::err(UrdfError{fmt::format("not XML: {}", detail ? detail : "unreadable")});
  }
  const tinyxml2::XMLElement* root = doc.RootElement();
  // The root can be null even after a successful parse, for example when the document holds only a
  // comment, so it is tested before its name is read.
  if (!root || std::strcmp(root->Name(), "robot") != 0) {
    return kivo::err(UrdfError{fmt::format("the root element is <{}>, not <robot>", root ? root->Name() : "")});
  }
  Robot robot;
  if (const char* name = root->Attribute("name")) robot.name = name;
  Reader r;
  for (const auto* e = root->FirstChildElement("link"); e; e = e->NextSiblingElement("link")) {
    const char* name = e->Attribute("name");
    // Every earlier link was stored, so the size plus one is the position of this link, counted
    // from 1.
    if (!name) return kivo::err(UrdfError{fmt::format("link #{} has no name", robot.links.size() + 1)});
    robot.links.push_back(Link{name});
  }
  for (const auto* e = root->FirstChildElement("joint"); e; e = e->NextSiblingElement("joint")) {
    Joint j;
    // Dereferencing the error is valid because each path on which read_joint returns false has
    // gone through Reader::fail.
    if (!read_joint(r, e, robot.joints.size(), j)) return kivo::err(std::move(*r.error));
    robot.joints.push_back(std::move(j));
  }
  return robot;
}

}  // namespace kivo_formats::urdf
