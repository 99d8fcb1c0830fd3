// With KIVO_KF_CALIB_REFERENCE_OUT set, writes the building blocks' inputs
// and results for reference/kf_calib.py (numpy and SciPy); with
// KIVO_KF_CALIB_RECORDINGS_OUT set, generated finger and palm recordings with
// the identification's results for reference/kf_calib_identify.py.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "algorithms/script_numbers.hpp"
#include "kivo_testing/script_cases.hpp"

#include "kivo_sdk/algorithms/kf_calib/blocks.hpp"
#include "kivo_sdk/algorithms/kf_calib/identify.hpp"
#include "kivo_testing/sdk/imu_mount_recording.hpp"

namespace kivo_sdk::algorithms::kf_calib {
namespace {

// 17 significant digits are enough to read back the same double, so the script compares against
// the exact values and not rounded ones.
std::string num(double x) { return fmt::format("{:.17g}", x); }

// Converts each element to double first, so that counts and flags go through the same formatting
// as measurements; a count of 3 comes out as 3.
template <class V>
std::string list(const V& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : ", ") + num(static_cast<double>(x));
  return "[" + s + "]";
}

std::string vec(const Vec3& v) { return fmt::format("[{}, {}, {}]", num(v[0]), num(v[1]), num(v[2])); }

// Writes the matrix row by row. Each row is transposed because vec takes a column vector.
std::string mat(const Mat3& m) {
  return fmt::format("[{}, {}, {}]", vec(m.row(0).transpose()), vec(m.row(1).transpose()), vec(m.row(2).transpose()));
}

// Joins the fragments f returns into a JSON array, in order; an empty vector gives []. The
// separator depends on s being non-empty, so f must not return an empty string for the first
// element.
template <class T, class F>
std::string items(const std::vector<T>& xs, F f) {
  std::string s;
  for (const T& x : xs) s += (s.empty() ? "" : ",\n") + f(x);
  return "[" + s + "]";
}

// Each case is written with its inputs beside the results, so the script can recompute it without
// knowing the generator. All draws come from one engine in sequence: adding or moving a set
// changes the inputs of those after it, which is harmless for the comparison but alters the file.
TEST(KfCalibReference, WritesCases) {
  const char* out = std::getenv("KIVO_KF_CALIB_REFERENCE_OUT");
  if (!out) GTEST_SKIP() << "KIVO_KF_CALIB_REFERENCE_OUT not set";
  std::mt19937 rng(113);
  std::normal_distribution<double> n01;
  std::uniform_real_distribution<double> u01;
  // Normalising three independent normal values gives a direction spread evenly over the sphere;
  // uniform values would favour the corners of a cube.
  auto unit = [&] { return Vec3(n01(rng), n01(rng), n01(rng)).normalized(); };

  // Includes both ends, where no interpolation is possible, and values such as 33.3 and 99.9 that
  // generally fall between two samples.
  const std::vector<double> ps{0, 10, 20, 25, 33.3, 50, 75, 90, 99.9, 100};
  std::vector<std::vector<double>> samples;
  // Covers a single value, odd and even counts for the median, and longer samples. Each size is
  // used twice, once with distinct values and once with repeats.
  for (const std::size_t n : {1, 2, 3, 4, 5, 17, 100, 1001}) {
    std::vector<double> v(n);
    for (double& x : v) x = n01(rng);
    samples.push_back(v);
    // Gives whole numbers from 0 to 3, so 1001 values share at most four levels. The vector can be
    // reused because push_back stored a copy.
    for (double& x : v) x = std::floor(4 * u01(rng));  // ties
    samples.push_back(v);
  }
  const std::string order = items(samples, [&](const std::vector<double>& v) {
    std::vector<double> pct;
    for (const double p : ps) pct.push_back(percentile(v, p));
    return fmt::format("{{\"values\": {}, \"p\": {}, \"percentile\": {}, \"median\": {}}}", list(v), list(ps),
                       list(pct), num(median(v)));
  });

  std::vector<double> series(23);
  for (double& x : series) x = u01(rng);
  // Odd and even widths, as an even window has no middle sample. The widest, 11, still fits into
  // the 23 values.
  std::vector<std::size_t> windows{1, 2, 5, 8, 11};
  const std::string averages = items(windows, [&](std::size_t w) {
    return fmt::format("{{\"values\": {}, \"window\": {}, \"average\": {}}}", list(series), w,
                       list(moving_average(series, w)));
  });

  std::vector<Mat3> rotations;
  // Angles stay below 3.1, short of pi, where the axis is no longer unique in sign and two correct
  // logarithms could differ.
  for (int i = 0; i < 20; ++i) rotations.push_back(Mat3(Eigen::AngleAxisd(3.1 * u01(rng), unit())));
  // Close to the identity the cosine differs from 1 by only about 5e-15, so an angle taken from
  // the trace alone would lose most of its digits.
  rotations.push_back(Mat3(Eigen::AngleAxisd(1e-7, unit())));
  const std::string logs = items(rotations, [&](const Mat3& r) {
    return fmt::format("{{\"r\": {}, \"log\": {}}}", mat(r), vec(rotation_log(r)));
  });

  // Makes pairs in which the planted rotation carries b onto a, with noise added before a is
  // normalised again. An outlier replaces a by an unrelated direction: 400 pairs at 0.2 hold about
  // 80 of them. Weights run from 0.5 to 1.5. With a rate of 0.0 the comparison cannot be true, so
  // those sets hold no outliers.
  auto pair_set = [&](std::size_t n, double noise, double outliers) {
    const Mat3 truth(Eigen::AngleAxisd(3.0 * u01(rng), unit()));
    VectorPairs p;
    for (std::size_t i = 0; i < n; ++i) {
      const Vec3 b = unit();
      Vec3 a = (truth * b + noise * Vec3(n01(rng), n01(rng), n01(rng))).normalized();
      if (u01(rng) < outliers) a = unit();
      p.push(a, b, 0.5 + u01(rng));
    }
    return p;
  };
  // Returns the members without the enclosing braces, so that the caller can add the results to
  // the same object.
  auto pairs_json = [&](const VectorPairs& p) {
    return fmt::format("\"a\": {}, \"b\": {}, \"w\": {}", items(p.a, vec), items(p.b, vec), list(p.w));
  };
  // From clean pairs to 30 percent outliers. Elements of a braced list are evaluated from left to
  // right, so the draws keep their order.
  std::vector<VectorPairs> kabsch_sets{pair_set(6, 0.05, 0.0), pair_set(50, 0.05, 0.0), pair_set(400, 0.02, 0.2),
                                       pair_set(1000, 0.1, 0.3)};
  // Fits the same pairs plainly and robustly. The kept list is written too, which lets the script
  // check which pairs were rejected and not just the rotation that came out.
  const std::string kabsch = items(kabsch_sets, [&](const VectorPairs& p) {
    const KabschFit fit = kabsch_rotation(cross_covariance(p));
    const RobustKabschFit robust = robust_kabsch(p);
    return fmt::format("{{{}, \"r\": {}, \"sigma\": {}, \"robust_r\": {}, \"robust_sigma\": {}, \"kept\": {}}}",
                       pairs_json(p), mat(fit.rotation), vec(fit.singular_values), mat(robust.fit.rotation),
                       vec(robust.fit.singular_values), list(robust.kept));
  });

  // Unit vectors scattered around an axis, each with its weight.
  std::vector<std::pair<std::vector<Vec3>, std::vector<double>>> axis_sets;
  for (const std::size_t n : {5, 60, 500}) {
    const Vec3 axis = unit();
    std::vector<Vec3> d;
    std::vector<double> w;
    for (std::size_t i = 0; i < n; ++i) {
      const Vec3 v = (axis + 0.3 * Vec3(n01(rng), n01(rng), n01(rng))).normalized();
      // Turns about 30 percent of the vectors round, as a finger moving back gives the opposite
      // direction of the same axis. In a plain sum they would cancel much of the rest, leaving
      // about 0.7 - 0.3 = 0.4 of it. The explicit Vec3 gives both arms one type, since -v is an
      // Eigen expression.
      d.push_back(u01(rng) < 0.3 ? Vec3(-v) : v);
      w.push_back(0.6 + 3 * u01(rng));
    }
    axis_sets.push_back({d, w});
  }
  const std::string axes = items(axis_sets, [&](const auto& s) {
    const RotationAxis fit = estimate_rotation_axis(s.first, s.second);
    return fmt::format("{{\"v\": {}, \"w\": {}, \"axis\": {}, \"coherence\": {}, \"cone\": {}}}", items(s.first, vec),
                       list(s.second), vec(fit.axis), num(fit.coherence), num(fit.cone_p90_deg));
  });

  // Opened after all results are ready; the temporary stream is flushed and closed at the end of
  // the statement. Doubled braces in the format stand for literal ones.
  std::ofstream(out) << fmt::format(
      "{{\"order\": {},\n\"moving_average\": {},\n\"rotation_log\": {},\n\"kabsch\": {},\n\"axis\": {}}}\n", order,
      averages, logs, kabsch, axes);
}

// One row per sample as [t, gyro, accel], the layout IdentifiesScriptRecordings reads back.
std::string imu_json(const std::vector<ImuSample>& imu) {
  std::vector<std::string> rows;
  for (const ImuSample& s : imu) rows.push_back(fmt::format("[{}, {}, {}]", num(s.t), vec(s.gyro), vec(s.accel)));
  return items(rows, [](const std::string& r) { return r; });
}

// One array per stream, with the orientation's four coefficients first, then time and confidence,
// in the same order as the rows read by IdentifiesScriptRecordings.
std::string emf_json(const std::vector<std::vector<EmfPoseSample>>& emf) {
  return items(emf, [](const std::vector<EmfPoseSample>& stream) {
    return items(stream, [](const EmfPoseSample& e) {
      return fmt::format("[{}, {}, {}, {}, {}, {}]", num(e.orientation[0]), num(e.orientation[1]),
                         num(e.orientation[2]), num(e.orientation[3]), num(e.t), num(e.confidence));
    });
  });
}

// Writes whole recordings with what the identification made of them and the planted rotations, so
// the script can compare with both. Any failed identification ends the test before the file is
// opened, which avoids a partial document.
TEST(KfCalibReference, WritesRecordings) {
  const char* out = std::getenv("KIVO_KF_CALIB_RECORDINGS_OUT");
  if (!out) GTEST_SKIP() << "KIVO_KF_CALIB_RECORDINGS_OUT not set";
  namespace gen = kivo_sdk::testing::imu_mount;
  std::string fingers;
  struct Case {
    double sign, rho, tilt_deg, bend_deg;
  };
  // Plain; flipped by the gravity sign; a slight stray bend during the sideways sweeps.
  const Case cases[] = {{1.0, 0.4, 180, 0}, {-1.0, 0.4, 143, 0}, {1.0, 0.7, 180, 8}};
  std::mt19937 rng(9);
  for (const Case& c : cases) {
    gen::FingerSetup setup;
    setup.r_dh = gen::random_rotation(rng);
    setup.r_rx = gen::random_rotation(rng);
    setup.palm = Mat3(Eigen::AngleAxisd(c.tilt_deg * gen::kDeg, Vec3::UnitX()));
    gen::FingerProtocol p;
    p.rest(2.5).flex(3, 60 * gen::kDeg, 1.5).rest(2.5).abduct(4, 25 * gen::kDeg, 0.9, c.bend_deg * gen::kDeg).rest(2.5);
    const gen::Recording rec = gen::record_finger(p, setup);
    // Filled by position: target, IMU, EMF, gravity sign, rho. Sign and rho are both doubles, so
    // swapping them would still compile.
    IdentificationJob job{MountTarget::Index, rec.imu, rec.emf, c.sign, c.rho};
    const auto r = identify_imu_mount(job);
    ASSERT_TRUE(r) << r.error().to_string();
    const auto& f = std::get<FingerIdentification>(r.value());
    const FingerMountResult& m = f.mount;
    // Writes the index finger's stream alone, as an outer array with one entry; the index 1 has to
    // follow the job's target. The entries of figures and rx_figures carry no names, so their
    // order is part of the format and the reader has to match it. The flags print as true and
    // false, which is valid JSON.
    fingers += fmt::format(
        "{}{{\"imu\": {}, \"emf\": {}, \"sign\": {}, \"rho\": {}, \"r_dh\": {}, \"n_f\": {}, \"n_a\": {}, "
        "\"figures\": {}, \"dropped\": {}, \"flip\": {}, \"weak\": {}, \"r_rx\": {}, \"rx_figures\": {}, "
        "\"rx_counts\": [{}, {}], \"rx_fallback\": {}, \"tilt_deg\": {}, \"truth_r_dh\": {}, \"truth_r_rx\": {}}}",
        fingers.empty() ? "" : ",\n", imu_json(rec.imu), emf_json({rec.emf[1]}), num(c.sign), num(c.rho), mat(m.r_dh),
        vec(m.flex_axis), vec(m.abd_axis),
        list(std::vector<double>{m.swept_flex_deg, m.swept_abd_deg, m.coherence_flex, m.coherence_abd,
                                 m.cone_flex_p90_deg, m.cone_abd_p90_deg, m.sep_deg, m.grav_y, m.grav_norm,
                                 m.abd_grav_angle_deg, m.stray_max_deg, m.gyro_bias_dps[0], m.gyro_bias_dps[1],
                                 m.gyro_bias_dps[2]}),
        m.abd_dropped, m.grav_flip, m.grav_weak, mat(f.rx.r_rx),
        list(std::vector<double>{f.rx.sig21, f.rx.res_p50_deg, f.rx.res_p90_deg}), f.rx.n_pairs, f.rx.n_kept,
        f.rx.collapsed_fallback, num(c.tilt_deg), mat(setup.r_dh), mat(setup.r_rx));
  }
  gen::PalmSetup palm_setup;
  palm_setup.b_palm = gen::random_rotation(rng);
  // One finger slips, so the recording also exercises the vote between fingers. The number counts
  // the thumb as 0, which puts the finger at entry 2 of used_per_finger.
  palm_setup.slipping = 3;
  const gen::Recording palm = gen::record_palm(palm_setup);
  IdentificationJob job{MountTarget::Palm, palm.imu, palm.emf, 1.0, 0.4};
  const auto r = identify_imu_mount(job);
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& pm = std::get<PalmMountResult>(r.value());
  // Figures and counts are read by position as well; the last four counts are the pairs used per
  // finger.
  const std::string palm_doc =
      fmt::format("{{\"imu\": {}, \"emf\": {}, \"r_palm\": {}, \"figures\": {}, \"counts\": {}, \"truth\": {}}}",
                  imu_json(palm.imu), emf_json(palm.emf), mat(pm.r_palm),
                  list(std::vector<double>{pm.sig21, pm.sig31, pm.res_p50_deg, pm.res_p90_deg, pm.swept_deg}),
                  list(std::vector<std::size_t>{pm.n_pairs, pm.n_kept, pm.cons_rej, pm.used_per_finger[0],
                                                pm.used_per_finger[1], pm.used_per_finger[2], pm.used_per_finger[3]}),
                  mat(palm_setup.b_palm));
  // The finger objects were joined without brackets, so the array's brackets are added here.
  std::ofstream(out) << fmt::format("{{\"fingers\": [{}],\n\"palm\": {}}}\n", fingers, palm_doc);
}

using kivo_sdk::testing::script_json;
using kivo_sdk::testing::script_number;

// Reads the first three entries; at() throws if one is missing, so a malformed case stops the test
// instead of giving a wrong vector.
Vec3 script_vec(const nlohmann::json& v) {
  return Vec3(script_number<double>(v.at(0)), script_number<double>(v.at(1)), script_number<double>(v.at(2)));
}

// Row-major nested arrays, the layout the rotation_log cases are read in.
nlohmann::json rows(const Mat3& m) {
  nlohmann::json out = nlohmann::json::array();
  for (int r = 0; r < 3; ++r) out.push_back({script_json(m(r, 0)), script_json(m(r, 1)), script_json(m(r, 2))});
  return out;
}

nlohmann::json values(const Vec3& v) { return {script_json(v[0]), script_json(v[1]), script_json(v[2])}; }

// The weights set the number of pairs, so a and b must hold at least as many entries as w.
VectorPairs script_pairs(const nlohmann::json& c) {
  VectorPairs p;
  for (std::size_t i = 0; i < c.at("w").size(); ++i) {
    p.push(script_vec(c["a"][i]), script_vec(c["b"][i]), script_number<double>(c["w"][i]));
  }
  return p;
}

// The program side of reference/kf_calib.py on inputs the script makes
// itself: with KIVO_KF_CALIB_REFERENCE_IN naming them ("order": values and
// percentiles; "moving_average": values and window; "rotation_log": row-major
// rotations; "axis_angle": axis and angle; "kabsch": pairs a, b and weights;
// "axis": unit vectors and weights) and KIVO_KF_CALIB_SCRIPT_OUT a file to
// write, writes each building block's result.
TEST(KfCalibReference, SolvesScriptCases) {
  // Empty when the test is not run by the script, which makes an ordinary run skip it.
  const auto script = kivo_testing::script_cases("KIVO_KF_CALIB_REFERENCE_IN", "KIVO_KF_CALIB_SCRIPT_OUT");
  if (!script) GTEST_SKIP() << "run by kf_calib.py";
  const auto numbers = [](const nlohmann::json& v) {
    std::vector<double> out;
    for (const nlohmann::json& x : v) out.push_back(script_number<double>(x));
    return out;
  };
  // One key per building block. An entry starts as null and becomes an array at its first
  // push_back, so a block without cases leaves no key in the output. Results follow the order of
  // the cases and carry no identifier, so the script pairs them by position.
  nlohmann::json results = nlohmann::json::object();
  for (const nlohmann::json& c : script->at("order")) {
    const std::vector<double> v = numbers(c.at("values"));
    nlohmann::json pct = nlohmann::json::array();
    for (const double p : numbers(c.at("p"))) pct.push_back(script_json(percentile(v, p)));
    results["order"].push_back({{"median", script_json(median(v))}, {"percentile", pct}});
  }
  for (const nlohmann::json& c : script->at("moving_average")) {
    nlohmann::json avg = nlohmann::json::array();
    for (const double x : moving_average(numbers(c.at("values")), c.at("window").get<std::size_t>()))
      avg.push_back(script_json(x));
    results["moving_average"].push_back(avg);
  }
  for (const nlohmann::json& c : script->at("rotation_log")) {
    Mat3 r;
    // Here the case is the matrix itself, not an object with keys. All three rows must be set,
    // because a fresh fixed-size Eigen matrix is uninitialised.
    for (int i = 0; i < 3; ++i) r.row(i) = script_vec(c.at(i)).transpose();
    results["rotation_log"].push_back(values(rotation_log(r)));
  }
  for (const nlohmann::json& c : script->at("axis_angle")) {
    results["axis_angle"].push_back(rows(axis_angle_rotation(script_vec(c.at("axis")), c.at("angle").get<double>())));
  }
  for (const nlohmann::json& c : script->at("kabsch")) {
    // The plain and the robust fit share the same pairs, so a difference between the two rotations
    // comes from the rejection alone.
    const VectorPairs p = script_pairs(c);
    const KabschFit fit = kabsch_rotation(cross_covariance(p));
    const RobustKabschFit robust = robust_kabsch(p);
    results["kabsch"].push_back({{"r", rows(fit.rotation)},
                                 {"sigma", values(fit.singular_values)},
                                 {"robust_r", rows(robust.fit.rotation)},
                                 {"kept", robust.kept}});
  }
  for (const nlohmann::json& c : script->at("axis")) {
    std::vector<Vec3> v;
    for (const nlohmann::json& x : c.at("v")) v.push_back(script_vec(x));
    // The weights belong to the vectors by position, so both lists must keep the order of the
    // script.
    const RotationAxis fit = estimate_rotation_axis(v, numbers(c.at("w")));
    results["axis"].push_back({{"axis", values(fit.axis)},
                               {"coherence", script_json(fit.coherence)},
                               {"cone", script_json(fit.cone_p90_deg)}});
  }
  kivo_testing::write_script_results("KIVO_KF_CALIB_SCRIPT_OUT", results);
}

// The program side of reference/kf_calib_identify.py on recordings the script
// synthesises itself: with KIVO_KF_CALIB_RECORDINGS_IN naming them (per job
// the target, 0 to 4 a finger and 5 the palm, the target's IMU samples as
// [t, gyro, accel], the five receiver streams as [x, y, z, w, t, confidence]
// rows, the gravity sign and rho) and KIVO_KF_CALIB_SCRIPT_OUT a file to
// write, writes per job the identified rotations (row-major) and figures, or
// the error's text.
TEST(KfCalibReference, IdentifiesScriptRecordings) {
  // The input is an array of jobs, not an object keyed by building block as in SolvesScriptCases.
  const auto script = kivo_testing::script_cases("KIVO_KF_CALIB_RECORDINGS_IN", "KIVO_KF_CALIB_SCRIPT_OUT");
  if (!script) GTEST_SKIP() << "run by kf_calib_identify.py";
  nlohmann::json results = nlohmann::json::array();
  for (const nlohmann::json& c : *script) {
    // Rebuilt for each job and declared outside the job, so that both streams live until the
    // identification has returned.
    std::vector<ImuSample> imu;
    for (const nlohmann::json& s : c.at("imu")) {
      imu.push_back({script_number<double>(s.at(0)), script_vec(s.at(1)), script_vec(s.at(2))});
    }
    std::vector<std::vector<EmfPoseSample>> emf;
    for (const nlohmann::json& stream : c.at("emf")) {
      // Added before its rows are read, so that an empty stream still takes its place and those
      // after it keep their finger numbers.
      emf.emplace_back();
      for (const nlohmann::json& e : stream) {
        emf.back().push_back({Eigen::Vector4d(script_number<double>(e.at(0)), script_number<double>(e.at(1)),
                                              script_number<double>(e.at(2)), script_number<double>(e.at(3))),
                              script_number<double>(e.at(4)), script_number<double>(e.at(5))});
      }
    }
    const IdentificationJob job{static_cast<MountTarget>(c.at("target").get<int>()), imu, emf,
                                c.at("sign").get<double>(), c.at("rho").get<double>()};
    // A failure is a result here and does not fail the test: the script may send jobs that have to
    // be refused. Each branch pushes one entry, so entry i answers job i even after an error.
    const auto r = identify_imu_mount(job);
    if (!r) {
      // The outer braces make an object with the single key error, by which the script can tell a
      // refusal from a mount.
      results.push_back({{"error", r.error().to_string()}});
    } else if (const auto* f = std::get_if<FingerIdentification>(&r.value())) {
      // f points into r, which stays alive to the end of the iteration. The planted rotations are
      // not written, as the script made them itself.
      results.push_back({{"r_dh", rows(f->mount.r_dh)},
                         {"n_f", values(f->mount.flex_axis)},
                         {"n_a", values(f->mount.abd_axis)},
                         {"grav_y", f->mount.grav_y},
                         {"flip", f->mount.grav_flip},
                         {"weak", f->mount.grav_weak},
                         {"dropped", f->mount.abd_dropped},
                         {"r_rx", rows(f->rx.r_rx)},
                         {"rx_counts", {f->rx.n_pairs, f->rx.n_kept}},
                         {"rx_fallback", f->rx.collapsed_fallback}});
    } else {
      // The error and the finger result are ruled out by now, so std::get finds the palm result.
      const auto& p = std::get<PalmMountResult>(r.value());
      results.push_back(
          {{"r_palm", rows(p.r_palm)}, {"counts", {p.n_pairs, p.n_kept, p.cons_rej}}, {"used", p.used_per_finger}});
    }
  }
  // Written once after the loop, so an exception on a malformed job leaves no partial results.
  kivo_testing::write_script_results("KIVO_KF_CALIB_SCRIPT_OUT", results);
}

}  // namespace
}  // namespace kivo_sdk::algorithms::kf_calib
