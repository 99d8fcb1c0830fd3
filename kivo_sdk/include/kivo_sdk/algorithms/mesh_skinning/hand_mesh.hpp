// The skinned hand mesh the tactile point cloud is drawn on: 2187 vertices
// with four bone influences each, 25 bones (all roots) with their bind poses
// and inverse bind matrices, and 4318 triangles. One built-in mesh per hand
// side, read once per process from raw little-endian arrays compiled into the
// library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_sdk/types/handedness.hpp"

namespace kivo_sdk::algorithms::mesh_skinning {

inline constexpr std::size_t kMeshVertices = 2187;
inline constexpr std::size_t kMeshBones = 25;
inline constexpr std::size_t kMeshIndices = 12954;  // 4318 triangles

using Vec3f = std::array<float, 3>;
using Quatf = std::array<float, 4>;   // x, y, z, w
using Mat4f = std::array<float, 16>;  // column by column

// The raw arrays of one mesh, as stored.
struct MeshBlobs {
  std::string_view positions;              // 3 x f32 per vertex
  std::string_view joints;                 // 4 x u16 per vertex
  std::string_view weights;                // 4 x f32 per vertex
  std::string_view inverse_bind_matrices;  // 16 x f32 per bone
  std::string_view indices;                // u16
  std::string_view parents;                // i16 per bone, -1 none
  std::string_view bind_translations;      // 3 x f32 per bone
  std::string_view bind_rotations;         // 4 x f32 per bone (x, y, z, w)
  std::string_view bone_names;             // one name per line
  std::string_view root_transform;         // 16 x f32
};

struct SkinnedHandMesh {
  std::vector<Vec3f> positions;
  std::vector<std::array<std::uint16_t, 4>> joints;
  std::vector<std::array<float, 4>> weights;
  std::vector<Mat4f> inverse_bind_matrices;
  std::vector<std::uint16_t> indices;
  std::vector<std::int16_t> parents;
  std::vector<Vec3f> bind_translations;
  std::vector<Quatf> bind_rotations;
  std::vector<std::string> bone_names;
  Mat4f root_transform{};

  // The arrays decoded and their counts checked; the first failure's text
  // ("raw byte length {} is not a multiple of element size {}", "positions
  // count mismatch", ..., "bone_names count mismatch: expected {}, got {}").
  static kivo::Result<SkinnedHandMesh, std::string> parse(const MeshBlobs& blobs);

  // The built-in mesh of the side, parsed on first use; a built-in array
  // that does not parse stops the process.
  static const SkinnedHandMesh& load_builtin(Handedness side);
};

// The built-in arrays of the side.
MeshBlobs builtin_mesh_blobs(Handedness side);

}  // namespace kivo_sdk::algorithms::mesh_skinning
