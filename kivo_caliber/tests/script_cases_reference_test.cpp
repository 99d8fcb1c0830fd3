// The program side of the reference scripts under tests/reference/ on cases
// the scripts make themselves: with KIVO_CALIBER_SCRIPT_IN naming the
// script's cases and KIVO_CALIBER_REFERENCE_OUT a file to write, each test
// runs the library on them and writes what it computed. Outside such a run
// the tests skip.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kivo_caliber/box_qp.hpp"
#include "kivo_caliber/calibration_poses.hpp"
#include "kivo_caliber/finger_kinematics.hpp"
#include "kivo_caliber/urdf_hand_model.hpp"
#include "kivo_testing/script_cases.hpp"

namespace kivo_caliber {
namespace {

constexpr const char* kIn = "KIVO_CALIBER_SCRIPT_IN";
constexpr const char* kOut = "KIVO_CALIBER_REFERENCE_OUT";

Eigen::Vector3d vec3(const nlohmann::json& v) {
  return {v.at(0).get<double>(), v.at(1).get<double>(), v.at(2).get<double>()};
}

nlohmann::json json3(const Eigen::Vector3d& v) { return nlohmann::json::array({v.x(), v.y(), v.z()}); }

nlohmann::json rows(const Eigen::Matrix3d& r) {
  nlohmann::json out = nlohmann::json::array();
  for (int i = 0; i < 3; ++i) out.push_back(json3(r.row(i).transpose()));
  return out;
}

FingerParams finger_params(const nlohmann::json& f) {
  FingerParams p;
  p.meta_pos = vec3(f.at("meta_pos"));
  p.bones = {f.at("bones").at(0).get<double>(), f.at("bones").at(1).get<double>(), f.at("bones").at(2).get<double>()};
  p.emf_rx_pos = vec3(f.at("emf_rx_pos"));
  p.emf_rx_rpy = vec3(f.at("emf_rx_rpy"));
  return p;
}

// Per hand (transmitter pose and five fingers, thumb first) and angle set
// (21 values): every finger's six frames and the coil Jacobian's entries.
TEST(FingerFkReference, SolvesScriptHands) {
  const auto script = kivo_testing::script_cases(kIn, kOut);
  if (!script) GTEST_SKIP() << "run by finger_fk_pykdl.py";
  nlohmann::json results = nlohmann::json::array();
  for (const nlohmann::json& hand : *script) {
    HandModel m;
    m.emf_tx_pos = vec3(hand.at("emf_tx_pos"));
    m.emf_tx_rpy = vec3(hand.at("emf_tx_rpy"));
    for (std::size_t f = 0; f < kFingerCount; ++f) m.finger(f) = finger_params(hand.at("fingers").at(f));
    const auto theta = hand.at("theta").get<std::vector<double>>();
    nlohmann::json fingers = nlohmann::json::array();
    for (std::size_t f = 0; f < kFingerCount; ++f) {
      const auto [fk, jac] = finger_fk_with_jacobian(m, f, finger_theta(f, theta), 6 + 11 * f, 61 + theta_offset(f));
      nlohmann::json frames = nlohmann::json::array(), pos = nlohmann::json::array(), rot = nlohmann::json::array();
      for (const Frame& fr : fk.frames) frames.push_back({{"p", json3(fr.p)}, {"r", rows(fr.r)}});
      for (const JacobianEntry& e : jac.pos_jacobian) pos.push_back({e.index, json3(e.d)});
      for (const JacobianEntry& e : jac.rot_jacobian) rot.push_back({e.index, json3(e.d)});
      fingers.push_back({{"frames", frames}, {"pos_jacobian", pos}, {"rot_jacobian", rot}});
    }
    results.push_back(fingers);
  }
  kivo_testing::write_script_results(kOut, results);
}

// A URDF of the script's and angle sets for it: per set and finger the coil
// pose, the coil Jacobian and the four landmark poses in the wrist frame, or
// the loading error.
TEST(UrdfHandModelReference, SolvesScriptUrdfs) {
  const auto script = kivo_testing::script_cases(kIn, kOut);
  if (!script) GTEST_SKIP() << "run by urdf_hand_pykdl.py";
  nlohmann::json results = nlohmann::json::array();
  for (const nlohmann::json& hand : *script) {
    auto loaded = UrdfHandModel::from_str(hand.at("urdf").get<std::string>(), "script");
    if (!loaded) {
      results.push_back({{"error", loaded.error()}});
      continue;
    }
    UrdfHandModel& urdf = *loaded;
    nlohmann::json sets = nlohmann::json::array();
    for (const nlohmann::json& set : hand.at("angles")) {
      nlohmann::json fingers = nlohmann::json::array();
      for (std::size_t f = 0; f < kFingerCount; ++f) {
        const auto angles = set.at(f).get<std::vector<double>>();
        urdf.set_finger_angles(f, angles);
        const RigidTransform& c = urdf.coil_pose(f);
        const CoilJacobianMatrix j = urdf.coil_jacobian(f);
        nlohmann::json jac = nlohmann::json::array(), landmarks = nlohmann::json::array();
        for (int r = 0; r < 6; ++r) {
          nlohmann::json row = nlohmann::json::array();
          for (int k = 0; k < j.cols(); ++k) row.push_back(j(r, k));
          jac.push_back(row);
        }
        for (const RigidTransform& l : urdf.landmark_poses(f, angles))
          landmarks.push_back({{"p", json3(l.p)}, {"r", rows(l.r)}});
        fingers.push_back({{"p", json3(c.p)}, {"r", rows(c.r)}, {"jacobian", jac}, {"landmarks", landmarks}});
      }
      sets.push_back(fingers);
    }
    results.push_back(
        {{"dof", {urdf.finger_dof(0), urdf.finger_dof(1), urdf.finger_dof(2), urdf.finger_dof(3), urdf.finger_dof(4)}},
         {"sets", sets}});
  }
  kivo_testing::write_script_results(kOut, results);
}

// Problems (n, H, g, lower, upper; bounds may be "inf" or "-inf") and the
// solver's answers.
TEST(BoxQpReference, SolvesScriptProblems) {
  const auto script = kivo_testing::script_cases(kIn, kOut);
  if (!script) GTEST_SKIP() << "run by box_qp_kkt.py";
  nlohmann::json results = nlohmann::json::array();
  for (const nlohmann::json& c : *script) {
    const std::size_t n = c.at("g").size();
    QpMatrix h = QpMatrix::Zero();
    QpVector g = QpVector::Zero(), lo = QpVector::Zero(), hi = QpVector::Zero();
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t k = 0; k < n; ++k) h(i, k) = c.at("h").at(i).at(k).get<double>();
      g(i) = c.at("g").at(i).get<double>();
      lo(i) = kivo_testing::script_number<double>(c.at("lo").at(i));
      hi(i) = kivo_testing::script_number<double>(c.at("hi").at(i));
    }
    const QpVector x = solve_box_qp(n, h, g, lo, hi);
    results.push_back(std::vector<double>(x.data(), x.data() + n));
  }
  kivo_testing::write_script_results(kOut, results);
}

// Recordings (per pose name its frames, per frame five fingers of position
// and quaternion x, y, z, w, numbers or "nan"/"inf"/"-inf") and the hand:
// the solver poses, or the refusal, and the quaternion check's line.
TEST(TransformPosesReference, AveragesScriptRecordings) {
  const auto script = kivo_testing::script_cases(kIn, kOut);
  if (!script) GTEST_SKIP() << "run by pose_average_numpy.py";
  nlohmann::json results = nlohmann::json::array();
  for (const nlohmann::json& c : *script) {
    CalibrationPoseMap map;
    for (const auto& [name, frames] : c.at("recording").items()) {
      std::vector<kivo_core::schemas::EmfPoseArray> list;
      for (const nlohmann::json& frame : frames) {
        kivo_core::schemas::EmfPoseArray a;
        for (const nlohmann::json& finger : frame) {
          const auto n = [&](const char* key, int i) {
            return kivo_testing::script_number<float>(finger.at(key).at(i));
          };
          kivo_core::schemas::EmfPose p;
          p.pose.position = {n("p", 0), n("p", 1), n("p", 2)};
          p.pose.orientation = {n("q", 0), n("q", 1), n("q", 2), n("q", 3)};
          a.poses.push_back(p);
        }
        list.push_back(std::move(a));
      }
      map[name] = std::move(list);
    }
    ::testing::internal::CaptureStderr();
    const auto poses = transform_poses(map, c.at("left").get<bool>());
    const std::string line = ::testing::internal::GetCapturedStderr();
    if (!poses) {
      results.push_back({{"error", poses.error().to_string()}, {"stderr", line}});
      continue;
    }
    nlohmann::json solved = nlohmann::json::array();
    for (const SolverPose& pose : *poses) {
      nlohmann::json obs = nlohmann::json::array();
      for (const EmfObservation& o : pose.emf) obs.push_back({{"pos", json3(o.pos)}, {"rot", rows(o.rot)}});
      solved.push_back(obs);
    }
    results.push_back({{"poses", solved}, {"stderr", line}});
  }
  kivo_testing::write_script_results(kOut, results);
}

}  // namespace
}  // namespace kivo_caliber
