// With KIVO_GLOVE_REFERENCE_OUT set, writes the built-in hand models, chain
// kinematics at random angles, the reachability planes and roll-pitch-yaw
// quaternions for reference/hand_chain_pykdl.py to check; skipped otherwise.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kivo_testing/script_cases.hpp"

#include "kivo_sdk/algorithms/reachability.hpp"
#include "kivo_sdk/devices/kivo_glove/model/builtin_models.hpp"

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
    const std::string_view text = devices::kivo_glove::model::builtin_hand_urdf(side);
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

// The program side of reference/hand_chain_pykdl.py on hand models and
// angles the script makes itself: with KIVO_GLOVE_REFERENCE_IN naming them
// ("urdfs": per model the URDF file and whether it is a left hand; "fk":
// model index, chain index and angles; "rpy": roll, pitch, yaw) and
// KIVO_GLOVE_SCRIPT_OUT a file to write, writes each chain pose's receiver
// coil position, each model's five reachability planes (or the model's
// error) and each roll-pitch-yaw quaternion.
TEST(GloveHandChainReference, SolvesScriptModels) {
  const auto script = kivo_testing::script_cases("KIVO_GLOVE_REFERENCE_IN", "KIVO_GLOVE_SCRIPT_OUT");
  if (!script) GTEST_SKIP() << "run by hand_chain_pykdl.py";
  std::vector<JointMap> models;
  nlohmann::json planes = nlohmann::json::array();
  for (const nlohmann::json& m : script->at("urdfs")) {
    std::ifstream file(m.at("path").get<std::string>(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    models.push_back(joint_map(kivo_formats::urdf::parse_urdf(text).value()).value());
    const auto r = reachability_planes(models.back(), m.at("left").get<bool>() ? Handedness::Left : Handedness::Right);
    nlohmann::json five = nlohmann::json::array();
    if (r) {
      for (const auto& plane : *r) five.push_back({{"n", plane.n}, {"d", plane.d}});
    } else {
      five = r.error();
    }
    planes.push_back(std::move(five));
  }
  nlohmann::json fk = nlohmann::json::array();
  for (const nlohmann::json& c : script->at("fk")) {
    const auto p = chain_forward_kinematics(models.at(c.at("urdf").get<std::size_t>()),
                                            finger_chains().at(c.at("chain").get<std::size_t>()),
                                            c.at("angles").get<std::vector<float>>());
    fk.push_back(p ? nlohmann::json(p->t) : nlohmann::json(p.error()));
  }
  nlohmann::json quats = nlohmann::json::array();
  for (const nlohmann::json& e : script->at("rpy")) quats.push_back(rpy_quaternion(e.at(0), e.at(1), e.at(2)));
  kivo_testing::write_script_results("KIVO_GLOVE_SCRIPT_OUT", {{"fk", fk}, {"planes", planes}, {"rpy", quats}});
}

}  // namespace
}  // namespace kivo_sdk::algorithms
