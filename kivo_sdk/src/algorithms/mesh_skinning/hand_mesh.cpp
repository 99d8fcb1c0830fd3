/*
 * Builds hand meshes from raw byte arrays compiled into the library. builtin_mesh_blobs picks the
 * arrays for a side, parse converts each to typed elements and checks its count, and load_builtin
 * caches one parsed mesh per side. parse reports bad data as an error, whereas load_builtin ends
 * the process.
 */
#include "kivo_sdk/algorithms/mesh_skinning/hand_mesh.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algorithms/mesh_skinning/assets.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/log_targets.hpp"

namespace kivo_sdk::algorithms::mesh_skinning {

namespace {

static_assert(std::endian::native == std::endian::little, "the mesh arrays are read as stored (little-endian)");

constexpr std::string_view kMeshTarget = log_target::kHandMeshTarget;

// The elements of a raw array; its byte length must be a multiple of the
// element's size.
template <class T>
kivo::Result<std::vector<T>, std::string> elements(std::string_view raw) {
  if (raw.size() % sizeof(T) != 0) {
    return kivo::err(fmt::format("raw byte length {} is not a multiple of element size {}", raw.size(), sizeof(T)));
  }
  std::vector<T> out(raw.size() / sizeof(T));
  // Copying the bytes avoids reading T through a pointer that may not be aligned for it. The empty
  // case is skipped because its data pointers may be null.
  if (!out.empty()) std::memcpy(out.data(), raw.data(), raw.size());
  return out;
}

// The byte length is checked first, so a partial trailing element is reported as such rather than
// rounded down into a count mismatch.
template <class T>
kivo::Result<std::vector<T>, std::string> counted(std::string_view raw, std::size_t count, std::string_view name) {
  auto v = KIVO_TRY(elements<T>(raw));
  if (v.size() != count) return kivo::err(fmt::format("{} count mismatch", name));
  return v;
}

// A final newline adds no extra entry, but a blank line in between does: "a\nb\n" gives two names
// and "a\n\nb" gives three. An extra blank line would therefore fail the bone count in parse.
std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    out.emplace_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return out;
}

}  // namespace

kivo::Result<SkinnedHandMesh, std::string> SkinnedHandMesh::parse(const MeshBlobs& b) {
  SkinnedHandMesh m;
  m.positions = KIVO_TRY(counted<Vec3f>(b.positions, kMeshVertices, "positions"));
  // The extra parentheses keep the commas in the template arguments from splitting the macro
  // argument.
  m.joints = KIVO_TRY((counted<std::array<std::uint16_t, 4>>(b.joints, kMeshVertices, "joints")));
  m.weights = KIVO_TRY((counted<std::array<float, 4>>(b.weights, kMeshVertices, "weights")));
  m.inverse_bind_matrices = KIVO_TRY(counted<Mat4f>(b.inverse_bind_matrices, kMeshBones, "IBM"));
  m.indices = KIVO_TRY(counted<std::uint16_t>(b.indices, kMeshIndices, "indices"));
  m.parents = KIVO_TRY(counted<std::int16_t>(b.parents, kMeshBones, "parents"));
  m.bind_translations = KIVO_TRY(counted<Vec3f>(b.bind_translations, kMeshBones, "bind_translations"));
  m.bind_rotations = KIVO_TRY(counted<Quatf>(b.bind_rotations, kMeshBones, "bind_rotations"));
  m.bone_names = lines(b.bone_names);
  if (m.bone_names.size() != kMeshBones) {
    return kivo::err(fmt::format("bone_names count mismatch: expected {}, got {}", kMeshBones, m.bone_names.size()));
  }
  const auto root = KIVO_TRY(counted<Mat4f>(b.root_transform, 1, "root_transform"));
  // Index 0 exists because counted has already required exactly one matrix.
  m.root_transform = root[0];
  return m;
}

// Joints, weights, parents, bone names and the root transform are shared by both sides, so the
// left and right arrays must keep the same vertex and bone order. The blobs are views and copy no
// array data.
MeshBlobs builtin_mesh_blobs(Handedness side) {
  namespace a = assets;
  const bool right = side == Handedness::Right;
  return MeshBlobs{
      .positions = right ? a::right_positions_bin() : a::left_positions_bin(),
      .joints = a::joints_bin(),
      .weights = a::weights_bin(),
      .inverse_bind_matrices = right ? a::right_inverse_bind_matrices_bin() : a::left_inverse_bind_matrices_bin(),
      .indices = right ? a::right_indices_bin() : a::left_indices_bin(),
      .parents = a::parents_bin(),
      .bind_translations = right ? a::right_bind_translations_bin() : a::left_bind_translations_bin(),
      .bind_rotations = right ? a::right_bind_rotations_bin() : a::left_bind_rotations_bin(),
      .bone_names = a::bone_names_txt(),
      .root_transform = a::root_transform_bin(),
  };
}

// Returns a plain reference because a parse failure here means the embedded data is broken, which
// no caller could repair.
const SkinnedHandMesh& SkinnedHandMesh::load_builtin(Handedness side) {
  static const auto load = [](Handedness s) {
    auto parsed = parse(builtin_mesh_blobs(s));
    if (!parsed.ok()) {
      KIVO_ERROR(kMeshTarget, "built-in {} hand mesh: {}", s, parsed.error());
      // Also written straight to stderr, so the reason is printed before the abort even if the log
      // output is not.
      std::fprintf(stderr, "built-in hand mesh: %s\n", parsed.error().c_str());
      std::abort();
    }
    return std::move(parsed).value();
  };
  // Each side is parsed only when first requested. Initialisation of a local static is
  // thread-safe, so concurrent first calls share one mesh.
  if (side == Handedness::Right) {
    // Never destroyed: the process's worker threads may still use it while it exits.
    static const auto* right = new SkinnedHandMesh(load(Handedness::Right));
    return *right;
  }
  // Never destroyed: the process's worker threads may still use it while it exits.
  static const auto* left = new SkinnedHandMesh(load(Handedness::Left));
  return *left;
}

}  // namespace kivo_sdk::algorithms::mesh_skinning
