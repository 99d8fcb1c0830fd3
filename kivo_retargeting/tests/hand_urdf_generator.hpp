// Test models: random 20-joint five-finger robot hands named as the
// first-generation hand ("{side}_palm_link", "{side}_finger{n}_link1" ...
// "_link4", "_tip_link"), with random origins, axes (of random length) and
// limits. A fixed base link stands before the palm, each tip hangs on a fixed
// joint. With `reversed_fingers` the document lists the fingers from the
// fifth to the first, so depth-first numbering differs from finger order.
#pragma once

#include <random>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kivo_retargeting::testing {

inline std::string make_hand1_urdf(std::mt19937_64& rng, std::string_view side, bool reversed_fingers = false) {
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  auto triple = [&](double scale, double offset_z = 0.0) {
    return fmt::format("{:.17g} {:.17g} {:.17g}", scale * unit(rng), scale * unit(rng), offset_z + scale * unit(rng));
  };
  auto axis = [&] {
    // Mostly about x, as finger joints are, never near zero length.
    const double len = 0.5 + 1.5 * (unit(rng) + 1.0) / 2.0;
    return fmt::format("{:.17g} {:.17g} {:.17g}", len * (1.0 + 0.3 * unit(rng)), len * 0.4 * unit(rng),
                       len * 0.4 * unit(rng));
  };
  std::string links = fmt::format("  <link name=\"{0}_base_link\"/>\n  <link name=\"{0}_palm_link\"/>\n", side);
  std::string joints = fmt::format(
      "  <joint name=\"{0}_palm_joint\" type=\"fixed\">\n    <parent link=\"{0}_base_link\"/>\n"
      "    <child link=\"{0}_palm_link\"/>\n    <origin xyz=\"{1}\" rpy=\"{2}\"/>\n  </joint>\n",
      side, triple(0.01), triple(0.3));
  std::string fingers[5];
  for (int f = 1; f <= 5; ++f) {
    std::string& out = fingers[f - 1];
    const std::string finger = fmt::format("{}_finger{}", side, f);
    const std::string parents[] = {fmt::format("{}_palm_link", side), finger + "_link1", finger + "_link2",
                                   finger + "_link3", finger + "_link4"};
    const std::string children[] = {finger + "_link1", finger + "_link2", finger + "_link3", finger + "_link4",
                                    finger + "_tip_link"};
    for (int k = 0; k < 5; ++k) {
      links += fmt::format("  <link name=\"{}\"/>\n", children[k]);
      const bool tip = k == 4;
      // Finger bases spread over the palm, segments of 2 to 4 cm.
      const std::string origin = k == 0 ? triple(0.04, 0.08) : triple(0.01, 0.03);
      out += fmt::format(
          "  <joint name=\"{}\" type=\"{}\">\n    <parent link=\"{}\"/>\n    <child link=\"{}\"/>\n"
          "    <origin xyz=\"{}\" rpy=\"{}\"/>\n",
          tip ? finger + "_tip_joint" : fmt::format("{}_joint{}", finger, k + 1), tip ? "fixed" : "revolute",
          parents[k], children[k], origin, triple(0.4));
      if (!tip) {
        const double lower = -0.6 * (unit(rng) + 1.0) / 2.0;
        const double upper = 1.0 + 0.3 * unit(rng);
        out += fmt::format(
            "    <axis xyz=\"{}\"/>\n    <limit lower=\"{:.17g}\" upper=\"{:.17g}\" effort=\"1\" "
            "velocity=\"1\"/>\n",
            axis(), lower, upper);
      }
      out += "  </joint>\n";
    }
  }
  for (int i = 0; i < 5; ++i) joints += fingers[reversed_fingers ? 4 - i : i];
  return fmt::format("<?xml version=\"1.0\"?>\n<robot name=\"{}_hand\">\n{}{}</robot>\n", side, links, joints);
}

}  // namespace kivo_retargeting::testing
