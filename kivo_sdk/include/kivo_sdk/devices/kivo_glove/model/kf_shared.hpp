// The per-finger state shared by a glove's filter handlers: the finger's and
// the palm's IMU mounting constants with their presence flags and the finger's
// online joint filter over them, one state per (serial number, finger) in a
// process-wide registry.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "kivo_sdk/algorithms/online_kf.hpp"
#include "kivo_sdk/devices/kivo_glove/model/imu_mount.hpp"
#include "kivo_sdk/log_targets.hpp"
#include "kivo_sdk/params/param_store.hpp"
#include "kivo_sdk/types/handedness.hpp"

namespace kivo_sdk::devices::kivo_glove::model {

inline constexpr std::string_view kKfSharedTarget = log_target::kGloveKfSharedTarget;

struct KfSharedState {
  using Mat3 = imu_mount::Mat3;

  Mat3 r_dh_imu = imu_mount::kIdentity;  // identity when not found
  Mat3 b_palm = imu_mount::kIdentity;    // identity when not found
  Mat3 b_palm_emf = imu_mount::kIdentity;
  bool has_b_palm_emf = false;
  // Set together, only when both were found.
  Mat3 b_palm_planted = imu_mount::kIdentity;
  Mat3 r_rx_imu = imu_mount::kIdentity;
  bool has_palm_closure = false;

  // The finger's filter (built-in configuration, dt 0.002 s, the constants
  // above); lock `mu` for each operation on it.
  std::mutex mu;
  algorithms::OnlineJointKf filter;

  // The state of "{sn}|{finger}", built from the store on first use.
  static std::shared_ptr<KfSharedState> get_or_create(const params::SdkParamStore& store, Handedness side,
                                                      std::string_view finger);
  // Drops every state of the serial number.
  static void remove_serial(std::string_view sn);

  // The states of a serial number belong to the newest hand_joint_angles
  // task of the glove: each task opens an epoch when it is built, and a
  // state handed out is stamped with the serial's current epoch. When a task
  // ends it drops the states whose stamp is not newer than its own epoch, so
  // a task that ends after the glove's topics were subscribed again leaves
  // the states the new tasks share alone. `release_epoch` says whether no
  // newer task has opened an epoch since (the ending task was the newest).
  static std::uint64_t open_epoch(std::string_view sn);
  static bool release_epoch(std::string_view sn, std::uint64_t epoch);
};

}  // namespace kivo_sdk::devices::kivo_glove::model
