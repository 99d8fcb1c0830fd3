/*
 * Feeds small URDF texts to parse_urdf and checks either the robot it returns or the text of its
 * error. Accepted texts pin document order, default values and tolerance of repeated names;
 * refused ones pin messages that point at the element at fault. Most texts are only a body,
 * wrapped by robot() in the shared root element, so each test shows just the links and joints it
 * is about.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "kivo_formats/urdf/urdf.hpp"

namespace kivo_formats::urdf {
namespace {

using ::testing::HasSubstr;

// Adds the XML declaration and the root element, whose name is "r". The body is pasted in
// unescaped, so it must be well-formed XML itself.
std::string robot(const std::string& body) { return "<?xml version='1.0'?>\n<robot name=\"r\">\n" + body + "</robot>"; }

// The xyz values mix a plain decimal, a negative exponent and a leading plus sign, so number
// reading is tested on all three. The joint "mount" leaves out origin, axis and limit to bring out
// the defaults.
const std::string kArm = robot(R"(
  <link name="base"><visual><geometry><box size="1 1 1" /></geometry></visual></link>
  <joint name="shoulder" type="revolute">
    <parent link="base" />
    <child link="upper" />
    <origin xyz="0.1 -2e-3 +3" rpy="0 0 1.5707963267948966" />
    <axis xyz="0 1 0" />
    <limit lower="-1.5" upper="1.5" effort="1.0" velocity="2.0" />
  </joint>
  <link name="upper" />
  <joint name="mount" type="fixed">
    <parent link="upper" />
    <child link="tool" />
  </joint>
  <link name="tool" />
)");

TEST(UrdfReader, LinksAndJointsInDocumentOrder) {
  const auto r = parse_urdf(kArm);
  // Must stop the test on failure, since the lines below dereference the result.
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->name, "r");
  ASSERT_EQ(r->links.size(), 3u);
  EXPECT_EQ(r->links[0].name, "base");
  EXPECT_EQ(r->links[2].name, "tool");
  ASSERT_EQ(r->joints.size(), 2u);
  const Joint& s = r->joints[0];
  EXPECT_EQ(s.name, "shoulder");
  EXPECT_EQ(s.type, JointType::Revolute);
  EXPECT_EQ(s.parent, "base");
  EXPECT_EQ(s.child, "upper");
  EXPECT_EQ(s.origin.xyz, (Vec3{0.1, -2e-3, 3}));
  // Compared exactly, without a tolerance: the text and the literal have the same digits, so the
  // reader must arrive at the same double as the compiler.
  EXPECT_EQ(s.origin.rpy, (Vec3{0, 0, 1.5707963267948966}));
  EXPECT_EQ(s.axis, (Vec3{0, 1, 0}));
  ASSERT_TRUE(s.limit);
  // The members follow the order lower, upper, effort, velocity; the four differing values would
  // expose a swap.
  EXPECT_EQ(*s.limit, (Limit{-1.5, 1.5, 1.0, 2.0}));
  // Absent origin and axis: zeros and 1 0 0.
  const Joint& m = r->joints[1];
  EXPECT_EQ(m.type, JointType::Fixed);
  EXPECT_EQ(m.origin, Origin{});
  EXPECT_EQ(m.axis, (Vec3{1, 0, 0}));
  EXPECT_FALSE(m.limit);
}

// The reader does not demand unique names, so code that looks up links or joints by name must
// expect several matches. The two joints also form a loop, a to b and b to a, which is accepted as
// well: parsing does not check that the result is a tree.
TEST(UrdfReader, DuplicatesAreKeptInOrder) {
  const auto r = parse_urdf(robot(R"(<link name="a" /><link name="b" /><link name="a" />
    <joint name="j" type="fixed"><parent link="a" /><child link="b" /></joint>
    <joint name="j" type="fixed"><parent link="b" /><child link="a" /></joint>)"));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->links.size(), 3u);
  EXPECT_EQ(r->links[2].name, "a");
  ASSERT_EQ(r->joints.size(), 2u);
  EXPECT_EQ(r->joints[1].parent, "b");
}

// The two arrays are paired by index, the URDF word with the name joint_type_name gives back, so a
// new type needs an entry in both and a higher loop bound.
TEST(UrdfReader, SevenJointTypes) {
  const char* words[] = {"revolute", "continuous", "prismatic", "fixed", "floating", "planar", "spherical"};
  const char* names[] = {"Revolute", "Continuous", "Prismatic", "Fixed", "Floating", "Planar", "Spherical"};
  for (int i = 0; i < 7; ++i) {
    // Every type gets a limit because revolute and prismatic joints are refused without one. Links
    // a and b are not declared anywhere in the text, so this also shows that a joint may name
    // links the document lacks.
    const auto r = parse_urdf(robot(std::string(R"(<joint name="j" type=")") + words[i] +
                                    R"("><parent link="a" /><child link="b" /><limit lower="0" upper="1" /></joint>)"));
    ASSERT_TRUE(r) << words[i] << ": " << r.error().text();
    EXPECT_EQ(joint_type_name(r->joints[0].type), names[i]);
  }
}

TEST(UrdfReader, RefusalsNameTheElement) {
  // Supplies valid parent and child elements and the closing tag, so that a joint built with it
  // has only the defect its case is about.
  const std::string ok_joint_end = R"(<parent link="a" /><child link="b" /></joint>)";
  // The field what labels the case in failure output, text is the whole document to parse, and
  // error is a part of the expected message.
  struct Case {
    const char* what;
    std::string text;
    const char* error;
  };
  // Elements are reported by position while they have no name, counting from 1, and by name
  // afterwards: a nameless first link gives "link #1". The velocity case has neither lower nor
  // upper and still fails on velocity, so the bad number is reported rather than the absent
  // bounds. Words that are not numbers and numbers that are not finite get different messages.
  const Case cases[] = {
      {"not XML", "<robot><link name=\"a\"></robot>", "not XML"},
      {"empty text", "", "not XML"},
      {"another root", "<model name=\"m\" />", "<model>, not <robot>"},
      {"link without name", robot("<link /><link name=\"b\" />"), "link #1 has no name"},
      {"joint without name", robot("<joint type=\"fixed\">" + ok_joint_end), "joint #1 has no name"},
      {"joint without type", robot("<joint name=\"j\">" + ok_joint_end), "joint 'j' has no type"},
      {"unknown type", robot("<joint name=\"j\" type=\"hinge\">" + ok_joint_end),
       "joint 'j' has the unknown type 'hinge'"},
      {"no parent", robot(R"(<joint name="j" type="fixed"><child link="b" /></joint>)"), "joint 'j' has no parent"},
      {"no child", robot(R"(<joint name="j" type="fixed"><parent link="a" /></joint>)"), "joint 'j' has no child"},
      {"parent without link", robot(R"(<joint name="j" type="fixed"><parent /><child link="b" /></joint>)"),
       "joint 'j': <parent> has no link"},
      {"xyz of two numbers", robot(R"(<joint name="j" type="fixed"><origin xyz="0 1" />)" + ok_joint_end),
       "joint 'j': <origin> xyz=\"0 1\" is not three numbers"},
      {"rpy with a word", robot(R"(<joint name="j" type="fixed"><origin rpy="0 x 1" />)" + ok_joint_end),
       "joint 'j': <origin> rpy=\"0 x 1\" is not three numbers"},
      {"axis of four numbers", robot(R"(<joint name="j" type="fixed"><axis xyz="1 0 0 0" />)" + ok_joint_end),
       "joint 'j': <axis> xyz=\"1 0 0 0\" is not three numbers"},
      {"unreadable limit", robot(R"(<joint name="j" type="revolute"><limit lower="-1" upper="one" />)" + ok_joint_end),
       "joint 'j': <limit> upper=\"one\" is not a number"},
      {"revolute without limit", robot(R"(<joint name="j" type="revolute">)" + ok_joint_end),
       "joint 'j' is revolute but has no limit"},
      {"prismatic without limit", robot(R"(<joint name="p" type="prismatic">)" + ok_joint_end),
       "joint 'p' is prismatic but has no limit"},
      // Numbers the parser would read as NaN or infinite are refused too.
      {"NaN in an origin", robot(R"(<joint name="j" type="fixed"><origin xyz="0 nan 0" />)" + ok_joint_end),
       "joint 'j': <origin> xyz=\"0 nan 0\" is not three finite numbers"},
      {"infinite rpy", robot(R"(<joint name="j" type="fixed"><origin rpy="inf 0 0" />)" + ok_joint_end),
       "joint 'j': <origin> rpy=\"inf 0 0\" is not three finite numbers"},
      {"negative infinity in an axis",
       robot(R"(<joint name="j" type="fixed"><axis xyz="0 0 -Infinity" />)" + ok_joint_end),
       "joint 'j': <axis> xyz=\"0 0 -Infinity\" is not three finite numbers"},
      {"NaN limit", robot(R"(<joint name="j" type="revolute"><limit lower="-NaN" upper="1" />)" + ok_joint_end),
       "joint 'j': <limit> lower=\"-NaN\" is not a finite number"},
      {"infinite limit", robot(R"(<joint name="j" type="revolute"><limit lower="-1" upper="+inf" />)" + ok_joint_end),
       "joint 'j': <limit> upper=\"+inf\" is not a finite number"},
      {"infinite velocity", robot(R"(<joint name="j" type="revolute"><limit velocity="-inf" />)" + ok_joint_end),
       "joint 'j': <limit> velocity=\"-inf\" is not a finite number"},
  };
  for (const auto& c : cases) {
    const auto r = parse_urdf(c.text);
    ASSERT_FALSE(r) << c.what;
    // Matches a substring, so the message may carry more text around the expected part without
    // breaking the test.
    EXPECT_THAT(r.error().text(), HasSubstr(c.error)) << c.what;
  }
  // A continuous joint needs no limit.
  EXPECT_TRUE(parse_urdf(robot(R"(<joint name="c" type="continuous">)" + ok_joint_end)));
}

}  // namespace
}  // namespace kivo_formats::urdf
