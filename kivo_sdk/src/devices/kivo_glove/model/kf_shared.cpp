/*
 * Keeps one shared filter state per glove serial and finger in a process-wide registry, so that
 * callers asking for the same pair work on the same object. A new state gathers its mounting
 * matrices and passes them to the filter. Epochs govern removal: opening one numbers a new period
 * of use, handing out a state stamps it with the newest number, and releasing one drops the states
 * not handed out under a later number. One mutex covers both maps.
 */
#include "kivo_sdk/devices/kivo_glove/model/kf_shared.hpp"

#include <fmt/format.h>

#include <iterator>
#include <map>
#include <mutex>

#include "kivo_rt/log.hpp"

namespace kivo_sdk::devices::kivo_glove::model {

namespace {

struct Entry {
  std::shared_ptr<KfSharedState> state;
  std::uint64_t epoch = 0;  // the serial's epoch when last handed out
};

struct Registry {
  std::mutex mu;
  std::map<std::string, Entry, std::less<>> states;          // "{sn}|{finger}"
  std::map<std::string, std::uint64_t, std::less<>> epochs;  // sn: its newest epoch
};

// The caller must hold the registry's mutex. A serial that was never opened reads as 0.
std::uint64_t current_epoch(const Registry& r, std::string_view sn) {
  const auto it = r.epochs.find(sn);
  return it == r.epochs.end() ? 0 : it->second;
}

Registry& registry() {
  static auto* r = new Registry;  // read by handler tasks that may outlive static destruction
  return *r;
}

// The stored nine numbers are the matrix's rows.
algorithms::kf::Mat3 to_eigen(const imu_mount::Mat3& m) {
  // Eigen's default column order would put m[1] at row 1, column 0 and so transpose the matrix;
  // RowMajor puts it at row 0, column 1.
  return Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(m.data());
}

std::shared_ptr<KfSharedState> build_state(const params::SdkParamStore& store, Handedness side,
                                           std::string_view finger) {
  auto s = std::make_shared<KfSharedState>();
  const std::string f(finger);
  if (auto m = imu_mount::resolve(store, side, f + ".r_dh_imu")) {
    s->r_dh_imu = *m;
  } else {
    KIVO_WARN(kKfSharedTarget, "imu_mount: no imu_mount.{}.r_dh_imu \u2014 pinning identity; run calibrate_imu_mount",
              finger);
  }
  if (auto m = imu_mount::resolve(store, side, "palm.b_palm")) {
    s->b_palm = *m;
  } else {
    KIVO_WARN(kKfSharedTarget, "imu_mount: no imu_mount.palm.b_palm \u2014 palm chain uses identity");
  }
  if (auto m = imu_mount::resolve(store, side, "palm.b_palm_emf")) {
    s->b_palm_emf = *m;
    s->has_b_palm_emf = true;
  }
  const auto planted = imu_mount::resolve(store, side, "palm.b_palm_planted");
  const auto rx = imu_mount::resolve(store, side, f + ".r_rx_imu");
  // The closure needs both matrices; when one is missing, the other is left out as well and the
  // flag stays unset.
  if (planted && rx) {
    s->b_palm_planted = *planted;
    s->r_rx_imu = *rx;
    s->has_palm_closure = true;
    KIVO_INFO(kKfSharedTarget, "imu_mount: palm closure constants complete ({})", finger);
  } else {
    KIVO_INFO(kKfSharedTarget,
              "imu_mount: palm closure constants incomplete ({}) \u2014 falling back to the seam estimator", finger);
  }
  algorithms::KfExtrinsics ext;
  ext.r_dh = to_eigen(s->r_dh_imu);
  ext.b_palm = to_eigen(s->b_palm);
  ext.b_palm_emf = to_eigen(s->b_palm_emf);
  ext.has_b_palm_emf = s->has_b_palm_emf;
  ext.b_palm_planted = to_eigen(s->b_palm_planted);
  ext.r_rx_imu = to_eigen(s->r_rx_imu);
  ext.closure_complete = s->has_palm_closure;
  // The filter receives the matrices at construction, so it is built after all of them are
  // settled.
  s->filter = algorithms::OnlineJointKf({}, algorithms::OnlineJointKf::kDefaultDt, ext);
  return s;
}

}  // namespace

std::shared_ptr<KfSharedState> KfSharedState::get_or_create(const params::SdkParamStore& store, Handedness side,
                                                            std::string_view finger) {
  const std::string key = fmt::format("{}|{}", store.device_sn(), finger);
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  auto it = r.states.find(key);
  // Building under the lock keeps two first callers from making two filters for one key. For a key
  // that exists, `side` and the stored matrices are not read again.
  if (it == r.states.end()) it = r.states.emplace(key, Entry{build_state(store, side, finger), 0}).first;
  // Stamping on reuse protects a state from an older owner: after epoch 2 opens and the state is
  // handed out again, release_epoch(sn, 1) leaves it in place.
  it->second.epoch = current_epoch(r, store.device_sn());
  return it->second.state;
}

void KfSharedState::remove_serial(std::string_view sn) {
  // The bar ends the serial, so "A1" does not match the key "A12|thumb".
  const std::string prefix = std::string(sn) + "|";
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  // The map is sorted, so the keys of one serial lie next to each other from lower_bound on.
  for (auto it = r.states.lower_bound(prefix); it != r.states.end() && it->first.starts_with(prefix);) {
    it = r.states.erase(it);
  }
}

std::uint64_t KfSharedState::open_epoch(std::string_view sn) {
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  auto it = r.epochs.find(sn);
  if (it == r.epochs.end()) it = r.epochs.emplace(std::string(sn), 0).first;
  // The first epoch is 1, which leaves 0 for a serial that was never opened.
  return ++it->second;
}

bool KfSharedState::release_epoch(std::string_view sn, std::uint64_t epoch) {
  const std::string prefix = std::string(sn) + "|";
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  for (auto it = r.states.lower_bound(prefix); it != r.states.end() && it->first.starts_with(prefix);) {
    it = it->second.epoch <= epoch ? r.states.erase(it) : std::next(it);
  }
  // False tells the caller that a newer epoch has been opened for this serial.
  return current_epoch(r, sn) == epoch;
}

}  // namespace kivo_sdk::devices::kivo_glove::model
