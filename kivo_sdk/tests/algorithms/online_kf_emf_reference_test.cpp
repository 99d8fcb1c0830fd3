// The program side of reference/online_kf.py's EMF corrections: with
// KIVO_ONLINE_KF_EMF_IN naming the script's cases (extrinsics and a list of
// operations: palm and finger IMU samples, EMF angle corrections, ramp
// seeding and advancing, receiver orientations for the palm closure, the
// EMF-trusted flag) and KIVO_ONLINE_KF_EMF_OUT a file to write, runs each
// case on a fresh filter and writes its state after every operation.
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "kivo_testing/script_cases.hpp"

#include "kivo_sdk/algorithms/online_kf.hpp"

namespace kivo_sdk::algorithms {
namespace {

// Reads a matrix given as a list of rows. at() throws on a missing row or entry, so a short matrix
// fails the test and isn't filled with leftovers.
kf::Mat3 matrix(const nlohmann::json& rows) {
  kf::Mat3 m;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m(i, j) = rows.at(i).at(j).get<double>();
  return m;
}

kf::Vec3 vec3(const nlohmann::json& v) { return {v.at(0).get<double>(), v.at(1).get<double>(), v.at(2).get<double>()}; }

// Flattens row by row through m(i, j), so the order in the output doesn't depend on how Eigen
// stores the matrix. A column vector simply comes out in order.
template <class M>
std::vector<double> values(const M& m) {
  std::vector<double> out;
  for (Eigen::Index i = 0; i < m.rows(); ++i)
    for (Eigen::Index j = 0; j < m.cols(); ++j) out.push_back(m(i, j));
  return out;
}

// The closure and the learned split are written as null until their flags are set, so the script
// can tell "not there yet" from a real value.
nlohmann::json state(const OnlineJointKf& f) {
  return {{"x", values(f.x())},
          {"r_mount", values(f.r_mount)},
          {"closure", f.closure_set ? nlohmann::json(values(f.closure)) : nlohmann::json()},
          {"seam_yaw", f.seam_yaw},
          {"seam_yaw_count", f.seam_yaw_count},
          {"seam_yaw_valid", f.seam_yaw_valid},
          {"split", f.split},
          {"learned_split", f.learned_split_valid ? nlohmann::json(f.learned_split) : nlohmann::json()},
          {"ramp_active", f.ramp_active},
          {"ramp_progress", f.ramp_progress},
          {"ramp_accumulated", f.ramp_accumulated},
          {"emf_updated", f.emf_updated}};
}

TEST(OnlineJointKfReference, RunsScriptEmfCases) {
  const auto script = kivo_testing::script_cases("KIVO_ONLINE_KF_EMF_IN", "KIVO_ONLINE_KF_EMF_OUT");
  if (!script) GTEST_SKIP() << "run by reference/online_kf.py";
  const nlohmann::json& cases = *script;
  nlohmann::json results = nlohmann::json::array();
  for (const nlohmann::json& c : cases) {
    KfExtrinsics ext;
    ext.r_dh = matrix(c.at("r_dh"));
    // A null leaves the flag unset, and the filter is built without this extrinsic.
    if (!c.at("b_palm_emf").is_null()) {
      ext.b_palm_emf = matrix(c.at("b_palm_emf"));
      ext.has_b_palm_emf = true;
    }
    // The planted palm matrix and r_rx_imu belong together: closure_complete is set only after
    // both have been read.
    if (!c.at("b_palm_planted").is_null()) {
      ext.b_palm_planted = matrix(c.at("b_palm_planted"));
      ext.r_rx_imu = matrix(c.at("r_rx_imu"));
      ext.closure_complete = true;
    }
    // One filter per case, so ramp, closure and seam state can't leak from one case into the next.
    OnlineJointKf f({}, OnlineJointKf::kDefaultDt, ext);
    nlohmann::json states = nlohmann::json::array();
    // An operation is an array with its kind first and the arguments after it, in the order the
    // filter's method takes them.
    for (const nlohmann::json& op : c.at("ops")) {
      const std::string kind = op.at(0).get<std::string>();
      if (kind == "palm") {
        f.feed_palm(vec3(op.at(1)), vec3(op.at(2)));
      } else if (kind == "imu") {
        f.step_imu(vec3(op.at(1)), vec3(op.at(2)));
      } else if (kind == "emf") {
        f.correct_with_emf(op.at(1).get<double>(), op.at(2).get<double>(), op.at(3).get<double>(),
                           op.at(4).get<double>());
      } else if (kind == "seed") {
        f.seed_ramp(op.at(1).get<double>(), op.at(2).get<double>());
      } else if (kind == "advance") {
        f.advance_ramp(op.at(1).get<double>(), op.at(2).get<double>());
      } else if (kind == "closure") {
        const auto q = op.at(1);
        f.update_palm_closure(
            kf::Vec4(q.at(0).get<double>(), q.at(1).get<double>(), q.at(2).get<double>(), q.at(3).get<double>()),
            op.at(2).get<double>());
      } else if (kind == "trust") {
        f.emf_trusted = op.at(1).get<bool>();
      } else {
        // FAIL returns from the test, so an unknown operation leaves the results unwritten instead
        // of giving the script a list that is one state short.
        FAIL() << "unknown operation " << kind;
      }
      // Taken after every operation, including "trust", which only sets a flag. State i therefore
      // belongs to operation i.
      states.push_back(state(f));
    }
    results.push_back(states);
  }
  kivo_testing::write_script_results("KIVO_ONLINE_KF_EMF_OUT", results);
}

}  // namespace
}  // namespace kivo_sdk::algorithms
