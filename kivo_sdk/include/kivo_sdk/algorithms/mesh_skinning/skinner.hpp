// Poses the skinned hand mesh like a hand skeleton: each skeleton joint moves
// the bone it drives, each bone with a child turns by the shortest arc from
// its rest direction to its current one (a tip turns with its distal
// phalanx), and every vertex follows its four bones by linear blend
// skinning. One skinner per task; its arrays are made once and reused, so a
// frame allocates nothing. Log target "kivo_sdk::algorithms::mesh_skinning::skinner".
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_sdk/algorithms/mesh_skinning/hand_mesh.hpp"

namespace kivo_sdk::algorithms::mesh_skinning {

inline constexpr std::size_t kSkeletonJoints = 21;

// The skeleton's wrist frame and the mesh's axes: a left hand maps (x, y, z)
// to (x, z, -y), a right hand to (-x, z, y); back from the mesh the left hand
// maps (X, Y, Z) to (X, -Z, Y), the right hand to (-X, Z, Y).
Vec3f skeleton_to_mesh(const Vec3f& p, bool right) noexcept;
Vec3f mesh_to_skeleton(const Vec3f& p, bool right) noexcept;

class MeshSkinner {
 public:
  // The tables and rest pose of `mesh` (kept by reference: the built-in
  // meshes live for the process). Fails on two bones of one name ("duplicate
  // bone name {} at indices {} and {}") and without a `wrist` bone ("wrist
  // bone not found").
  static kivo::Result<MeshSkinner, std::string> create(const SkinnedHandMesh& mesh, bool mirror);
  // create for the built-in meshes, whose tables always build.
  MeshSkinner(const SkinnedHandMesh& mesh, bool mirror);

  // The vertices posed by the 21 skeleton joint positions, all in mesh axes.
  // The result stays valid until the next call.
  std::span<const Vec3f> skin(std::span<const Vec3f, kSkeletonJoints> joints);

  bool mirror() const noexcept { return mirror_; }
  std::size_t wrist_bone() const noexcept { return wrist_; }
  const std::vector<Vec3f>& rest_positions() const noexcept { return rest_pos_; }
  // The mesh bone that skeleton joint `j` drives, if any.
  std::optional<std::size_t> bone_of_joint(std::size_t j) const noexcept { return joint_bone_[j]; }

 private:
  explicit MeshSkinner(const SkinnedHandMesh& mesh) : mesh_(&mesh) {}
  kivo::Result<kivo::Unit, std::string> build(bool mirror);

  const SkinnedHandMesh* mesh_;
  std::size_t wrist_ = 0;
  std::array<std::optional<std::size_t>, kSkeletonJoints> joint_bone_{};
  std::vector<std::optional<std::size_t>> child_;
  std::vector<std::optional<std::size_t>> copy_;
  std::vector<Vec3f> rest_pos_;
  std::vector<Quatf> rest_rot_;
  Mat4f bind_inverse_{};
  bool mirror_ = false;
  // Scratch, reused every frame.
  std::vector<Vec3f> pos_;
  std::vector<Quatf> rot_;
  std::vector<Mat4f> skin_;
  std::vector<Vec3f> out_;
};

}  // namespace kivo_sdk::algorithms::mesh_skinning
