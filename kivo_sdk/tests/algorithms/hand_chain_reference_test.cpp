// With KIVO_GLOVE_REFERENCE_OUT set, writes the built-in hand models, chain
// kinematics at random angles, the reachability planes and roll-pitch-yaw
// quaternions for reference/hand_chain_pykdl.py to check; skipped otherwise.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>

#include "kivo_sdk/algorithms/reachability.hpp"
#include "kivo_sdk/devices/kivo_glove/builtin_models.hpp"

namespace kivo_sdk::algorithms {
namespace {

std::string floats(std::span<const float> v) { return fmt::format("[{:.9g}]", fmt::join(v, ", ")); }

TEST(GloveHandChainReference, WritesCases) {
  const char* out = std::getenv("KIVO_GLOVE_REFERENCE_OUT");
  if (!out) GTEST_SKIP() << "KIVO_GLOVE_REFERENCE_OUT not set";
  const std::filesystem::path dir(out);
  std::filesystem::create_directories(dir);
  std::mt19937 rng(57);
  std::uniform_real_distribution<float> angle(-1.6f, 1.6f);
  std::string fk, planes;
  for (Handedness side : {Handedness::Left, Handedness::Right}) {
    const std::string_view text = devices::kivo_glove::builtin_hand_urdf(side);
    const std::string name = fmt::format("{}_hand.urdf", to_string(side));
    std::ofstream(dir / name, std::ios::binary) << text;
    const JointMap joints = joint_map(kivo_formats::urdf::parse_urdf(text).value()).value();
    for (std::size_t k = 0; k < 5; ++k) {
      const FingerChain& chain = finger_chains()[k];
      for (int i = 0; i < 40; ++i) {
        std::vector<float> a(chain.movable.size());
        for (float& x : a) x = angle(rng);
        const Pose p = chain_forward_kinematics(joints, chain, a).value();
        fk += fmt::format("{}{{\"urdf\": \"{}\", \"chain\": {}, \"angles\": {}, \"pos\": {}}}", fk.empty() ? "" : ",\n",
                          name, k, floats(a), floats(p.t));
      }
    }
    const ReachPlanes r = reachability_planes(joints, side).value();
    for (std::size_t k = 0; k < 5; ++k) {
      planes += fmt::format("{}{{\"urdf\": \"{}\", \"left\": {}, \"chain\": {}, \"n\": {}, \"d\": {:.9g}}}",
                            planes.empty() ? "" : ",\n", name, side == Handedness::Left, k, floats(r[k].n), r[k].d);
    }
  }
  std::uniform_real_distribution<float> rpy(-3.2f, 3.2f);
  std::string quats;
  for (int i = 0; i < 200; ++i) {
    const std::array<float, 3> e{rpy(rng), rpy(rng), rpy(rng)};
    quats += fmt::format("{}{{\"rpy\": {}, \"q\": {}}}", quats.empty() ? "" : ",\n", floats(e),
                         floats(rpy_quaternion(e[0], e[1], e[2])));
  }
  std::ofstream(dir / "cases.json") << fmt::format("{{\"fk\": [{}],\n\"planes\": [{}],\n\"rpy\": [{}]}}\n", fk, planes,
                                                   quats);
}

}  // namespace
}  // namespace kivo_sdk::algorithms
