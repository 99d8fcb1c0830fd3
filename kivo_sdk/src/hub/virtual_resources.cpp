#include "kivo_sdk/hub/virtual_resources.hpp"

#include <fmt/format.h>

#include <array>

#include "kivo_rt/log.hpp"
#include "kivo_sdk/devices/example/example_handler.hpp"

namespace kivo_sdk::hub {

namespace {

constexpr std::uint8_t kGetSet = access_bit(ResourceAccess::Get) | access_bit(ResourceAccess::Set);
constexpr std::uint8_t kGetOnly = access_bit(ResourceAccess::Get);
constexpr std::uint8_t kSub = access_bit(ResourceAccess::Subscribe);

constexpr std::uint16_t kString = 0x000C, kF64 = 0x000A, kVecF64 = 0x0015;
constexpr std::uint16_t kEmfPoseArray = 0x8001, kFrameTransforms = 0x8004, kImuData = 0x0105, kFingertipPoses = 0x8003,
                        kFusedHandJointAngles = 0x8008, kHandSkeleton = 0x8006, kHandJointAngles = 0x8005,
                        kTactileZones = 0x0102, kPointCloud = 0x8007, kTactileResidual = 0x8102,
                        kTactileBinary = 0x8101, kExampleOutput = 0x9001, kJointStateFrame = 0x014A,
                        kJointDiagnosticsFrame = 0x014C, kFingertipSensorInfo = 0x014E;

VirtualResourceSpec param(std::string path, std::uint16_t schema, bool internal = false) {
  VirtualResourceSpec s;
  s.path = std::move(path);
  s.access = kGetSet;
  s.schema_id = schema;
  s.internal = internal;
  return s;
}

VirtualResourceSpec topic(std::string path, std::uint16_t schema, std::vector<std::string> deps, bool internal = false,
                          bool global = false, std::vector<std::string> optional = {}) {
  VirtualResourceSpec s;
  s.path = std::move(path);
  s.dependencies = std::move(deps);
  s.optional_dependencies = std::move(optional);
  s.access = kSub;
  s.schema_id = schema;
  s.internal = internal;
  s.global = global;
  return s;
}

std::vector<VirtualResourceSpec> glove_table() {
  std::vector<VirtualResourceSpec> t;
  t.push_back(param("visualization.waist_to_wrist_offset.position", kVecF64));
  t.push_back(param("visualization.waist_to_wrist_offset.rpy", kVecF64));
  t.push_back(param("calibration.hand_model_path", kString));
  for (const char* finger : {"thumb", "index", "middle", "ring", "pinky"}) {
    t.push_back(param(fmt::format("imu_mount.{}.r_dh_imu", finger), kVecF64, true));
    t.push_back(param(fmt::format("imu_mount.{}.r_rx_imu", finger), kVecF64, true));
  }
  for (const char* p : {"imu_mount.palm.b_palm", "imu_mount.palm.b_palm_emf", "imu_mount.palm.b_palm_planted"}) {
    t.push_back(param(p, kVecF64, true));
  }
  t.push_back(param("imu_mount.meta", kString, true));
  t.push_back(param("calibration.tip_offsets", kVecF64));
  t.push_back(param("hand_model_content", kString));
  t.push_back(param("algorithms.tactile_binary.sensitivity", kF64));

  t.push_back(topic("emf_poses", kEmfPoseArray, {"emf_raw_data", "emf_calib_data", "hand_side"}, false, false,
                    {"emf_spatial_calib_data"}));
  t.push_back(topic("emf_poses_structural", kEmfPoseArray, {"emf_poses", "emf_spatial_calib_data", "hand_side"}, true));
  t.push_back(topic("tf_static", kFrameTransforms, {"hand_side"}, false, true));
  for (const char* part : {"palm", "thumb", "index", "middle", "ring", "pinky"}) {
    t.push_back(topic(fmt::format("imu_data/{}", part), kImuData, {fmt::format("imu_raw/{}", part)}));
  }
  t.push_back(topic("tip_poses", kFingertipPoses, {"hand_joint_angles", "hand_side"}));
  for (const char* part : {"index", "thumb", "middle", "ring", "pinky", "palm"}) {
    t.push_back(topic(fmt::format("kf_imu/{}", part), kImuData, {fmt::format("imu_raw/{}", part), "hand_side"}, true));
  }
  const std::vector<std::string> fused = {"hand_joint_angles", "kf_imu/thumb", "kf_imu/index", "kf_imu/middle",
                                          "kf_imu/ring",       "kf_imu/pinky", "kf_imu/palm",  "hand_side"};
  t.push_back(topic("synthesized/hand_joint_angles", kFusedHandJointAngles, fused, true));
  t.push_back(topic("synthesized/hand_skeleton", kHandSkeleton, fused, true));
  t.push_back(topic("synthesized/tip_poses", kFingertipPoses, fused, true));
  t.push_back(topic("hand_joint_angles", kHandJointAngles, {"emf_poses", "hand_side"}));
  t.push_back(topic("hand_skeleton", kHandSkeleton, {"hand_joint_angles", "hand_side"}));
  t.push_back(topic("tactile_zones_cache", kTactileZones, {"tactile_zones"}, true));
  t.push_back(topic("tactile_point_cloud", kPointCloud, {"hand_skeleton", "tactile_zones_cache", "hand_side"}));
  t.push_back(topic("tactile_residual", kTactileResidual, {"tactile", "hand_joint_angles"}));
  t.push_back(topic("tactile_binary", kTactileBinary, {"tactile_residual"}));
  t.push_back(topic("tf", kFrameTransforms, {"imu_data/palm", "hand_side"}, false, true));
  return t;
}

std::vector<VirtualResourceSpec> example_table() {
  std::vector<VirtualResourceSpec> t;
  t.push_back(topic("example", kExampleOutput, {"test_sub"}));
  t.back().handler = devices::example::example_handler_create;
  return t;
}

std::vector<VirtualResourceSpec> hand_gen2_table() {
  std::vector<VirtualResourceSpec> t;
  t.push_back(topic("joint_states", kJointStateFrame, {"realtime_stream"}));
  t.push_back(topic("joint_diagnostics", kJointDiagnosticsFrame, {"realtime_stream"}));
  for (const char* finger : {"thumb", "index", "middle", "ring", "pinky"}) {
    VirtualResourceSpec s;
    s.path = fmt::format("fingertip/{}/info", finger);
    s.dependencies = {"fingertip_info_req", "fingertip_info_chunk"};
    s.access = kGetOnly;
    s.schema_id = kFingertipSensorInfo;
    t.push_back(std::move(s));
  }
  return t;
}

// The class tables in their fixed order.
struct Tables {
  std::vector<VirtualResourceSpec> glove = glove_table();
  std::vector<VirtualResourceSpec> example = example_table();
  std::vector<VirtualResourceSpec> hand_gen2 = hand_gen2_table();
  std::array<VirtualTable, 3> in_order() const { return {glove, example, hand_gen2}; }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

std::string quoted_list(const auto& paths) {
  std::string out = "[";
  bool first = true;
  for (const auto& p : paths) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("\"{}\"", p);
  }
  out += "]";
  return out;
}

bool dependencies_available(const VirtualResourceSpec& entry, const PathSet& real, VirtualTable table) {
  std::set<std::string, std::less<>> resolution;
  for (const auto& dep : entry.dependencies) {
    if (!virtual_resource_available(dep, real, table, resolution)) return false;
  }
  return true;
}

}  // namespace

VirtualTable virtual_resource_specs(std::uint8_t cls) {
  switch (cls) {
    case device_class::kGlove: return tables().glove;
    case device_class::kExample: return tables().example;
    case device_class::kHandGen2: return tables().hand_gen2;
    default: return {};
  }
}

const VirtualResourceSpec* find_in_table(VirtualTable table, std::string_view path) {
  for (const auto& e : table) {
    if (e.path == path) return &e;
  }
  return nullptr;
}

bool is_virtual_resource_name(std::uint8_t cls, std::string_view path) {
  return find_in_table(virtual_resource_specs(cls), path) != nullptr;
}

bool is_param_virtual_resource(std::uint8_t cls, std::string_view path) {
  const auto* e = find_in_table(virtual_resource_specs(cls), path);
  if (!e) return false;
  return (e->supports(ResourceAccess::Get) || e->supports(ResourceAccess::Set)) && !e->is_subscribable();
}

bool virtual_resource_available(std::string_view path, const PathSet& real, VirtualTable table,
                                std::set<std::string, std::less<>>& resolution) {
  auto [at, inserted] = resolution.emplace(path);
  if (!inserted) return false;  // the path depends on itself
  bool available = false;
  if (real.count(std::string(path)) != 0) {
    available = true;
  } else if (const auto* e = find_in_table(table, path)) {
    available = true;
    for (const auto& dep : e->dependencies) {
      if (!virtual_resource_available(dep, real, table, resolution)) {
        available = false;
        break;
      }
    }
  }
  resolution.erase(at);
  return available;
}

bool virtual_topic_filter(const VirtualResourceSpec& entry, bool include_internal, const PathSet& real,
                          VirtualTable table) {
  if (!entry.is_subscribable()) return false;
  if (entry.internal && !include_internal) return false;
  if (!dependencies_available(entry, real, table)) {
    KIVO_DEBUG(kHubLogTarget, "virtual topic '{}' unavailable: dependency check failed (deps={}, real={})", entry.path,
               quoted_list(entry.dependencies), quoted_list(real));
    return false;
  }
  return true;
}

bool virtual_resource_filter(const VirtualResourceSpec& entry, bool include_internal, const PathSet& real,
                             VirtualTable table) {
  if (entry.internal && !include_internal) return false;
  return dependencies_available(entry, real, table);
}

bool is_global_topic(std::string_view path) {
  bool found = false;
  for (const auto table : tables().in_order()) {
    for (const auto& e : table) {
      if (e.path != path || !e.global || !e.is_subscribable()) continue;
      if (e.internal) return false;
      found = true;
    }
  }
  return found;
}

const VirtualResourceSpec* find_virtual_resource_spec(const std::function<bool(const VirtualResourceSpec&)>& pred) {
  for (const auto table : tables().in_order()) {
    for (const auto& e : table) {
      if (pred(e)) return &e;
    }
  }
  return nullptr;
}

}  // namespace kivo_sdk::hub
