// The built-in hand meshes and taxel map, the mesh's array checks, the
// skinner's tables and rest pose, and the cases the numpy reference
// (reference/lbs.py) recomputes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "kivo_rt/log.hpp"
#include "kivo_sdk/algorithms/mesh_skinning/hand_mesh.hpp"
#include "kivo_sdk/algorithms/mesh_skinning/skinner.hpp"
#include "kivo_sdk/algorithms/tactile_point_cloud/taxel_points.hpp"
#include "kivo_testing/script_cases.hpp"

namespace kivo_sdk::algorithms::mesh_skinning {
namespace {

using tactile_point_cloud::TaxelMap;

// Straight-line distance, used by the rest-pose tests as the error of a skinned vertex against its
// original position.
float distance(const Vec3f& a, const Vec3f& b) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// The skeleton (mesh axes) whose joints sit on the rest positions of their bones.
std::array<Vec3f, kSkeletonJoints> rest_skeleton(const MeshSkinner& s) {
  // The braces zero the array, so a joint that has no bone stays at the origin. Joint 1 is one
  // such case, as the rest-skeleton test below checks.
  std::array<Vec3f, kSkeletonJoints> joints{};
  for (std::size_t j = 0; j < kSkeletonJoints; ++j) {
    if (const auto b = s.bone_of_joint(j)) joints[j] = s.rest_positions()[*b];
  }
  return joints;
}

// Loads both sides and compares them. Joint indices and weights are equal on the two hands, while
// positions differ and the bind translations are mirrored in X.
TEST(BuiltinHandMesh, CountsBoneOrderAndSharedArrays) {
  const SkinnedHandMesh& left = SkinnedHandMesh::load_builtin(Handedness::Left);
  const SkinnedHandMesh& right = SkinnedHandMesh::load_builtin(Handedness::Right);
  for (const SkinnedHandMesh* m : {&left, &right}) {
    EXPECT_EQ(m->positions.size(), kMeshVertices);
    EXPECT_EQ(m->indices.size(), kMeshIndices);
    EXPECT_EQ(m->bone_names.size(), kMeshBones);
    // ASSERT stops at the first bad index, so a broken mesh doesn't print one failure per index.
    for (std::uint16_t i : m->indices) ASSERT_LT(i, kMeshVertices);
    for (std::int16_t p : m->parents) EXPECT_EQ(p, -1);
    EXPECT_EQ(m->root_transform, (Mat4f{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}));
    // The four weights of a vertex must add up to one. In linear blend skinning another sum would
    // scale the vertex toward or away from the origin even when no bone has moved.
    for (const auto& w : m->weights) EXPECT_NEAR(w[0] + w[1] + w[2] + w[3], 1.0f, 1e-6f);
  }
  // Pins the bone order that the tests below rely on through fixed indices: 2 and 7 for the
  // duplicate name, 11 for the index finger, 24 for the wrist. The thumb takes four places, 15 to
  // 18, so the pinky ends at 23.
  EXPECT_EQ(left.bone_names[0], "middle-finger-metacarpal");
  EXPECT_EQ(left.bone_names[4], "middle-finger-tip");
  EXPECT_EQ(left.bone_names[5], "ring-finger-metacarpal");
  EXPECT_EQ(left.bone_names[10], "index-finger-metacarpal");
  EXPECT_EQ(left.bone_names[15], "thumb-metacarpal");
  EXPECT_EQ(left.bone_names[17], "thumb-phalanx-distal");
  EXPECT_EQ(left.bone_names[18], "thumb-tip");
  EXPECT_EQ(left.bone_names[23], "pinky-finger-tip");
  EXPECT_EQ(left.bone_names[24], "wrist");
  EXPECT_EQ(left.joints, right.joints);
  EXPECT_EQ(left.weights, right.weights);
  EXPECT_NE(left.positions, right.positions);
  // The right hand's bones are the left ones mirrored through the mesh's YZ plane.
  for (std::size_t b = 0; b < kMeshBones; ++b) {
    // Exact comparison is fine here, since negating a float loses nothing and 0 equals -0.
    EXPECT_EQ(right.bind_translations[b][0], -left.bind_translations[b][0]) << b;
    EXPECT_EQ(right.bind_translations[b][1], left.bind_translations[b][1]) << b;
    EXPECT_EQ(right.bind_translations[b][2], left.bind_translations[b][2]) << b;
  }
}

// Counts the entries of each zone and checks that each entry points at an existing mesh vertex and
// at a place inside its zone.
TEST(BuiltinTaxelMap, ZonesFirstEntriesAndBounds) {
  const TaxelMap& map = TaxelMap::builtin();
  ASSERT_EQ(map.size(), tactile_point_cloud::kTaxels);
  std::array<std::size_t, 6> per_zone{};
  // The size of a zone bounds the index and is larger than the number of entries mapped in it.
  // Zone 0 has 308 places but 288 entries, so an index may be higher than the entry count and
  // still be valid.
  constexpr std::array<std::size_t, 6> kZoneSizes{308, 50, 45, 60, 54, 55};
  for (std::size_t t = 0; t < map.size(); ++t) {
    // Must be fatal: the zone is used right after as an index into per_zone and kZoneSizes, both
    // of six elements.
    ASSERT_LT(map.zone[t], 6u) << t;
    ++per_zone[map.zone[t]];
    EXPECT_LT(map.vertex[t], kMeshVertices) << t;
    // Tested before the cast below, which would turn a negative index into a huge unsigned number.
    EXPECT_GE(map.index[t], 0) << t;
    EXPECT_LT(static_cast<std::size_t>(map.index[t]), kZoneSizes[map.zone[t]]) << t;
  }
  EXPECT_EQ(per_zone, (std::array<std::size_t, 6>{288, 41, 43, 58, 52, 44}));
  // Each row is vertex, zone, index. The first entry holds index 1, so the place of an entry in
  // the map is not its index within the zone.
  const std::vector<std::array<int, 3>> first{{490, 0, 1}, {485, 0, 2}, {486, 0, 3}, {487, 0, 4}};
  for (std::size_t t = 0; t < first.size(); ++t) {
    EXPECT_EQ((std::array<int, 3>{map.vertex[t], map.zone[t], map.index[t]}), first[t]) << t;
  }
}

// Cuts one array at a time and expects the exact message. A length that is no whole number of
// elements fails on its bytes (5 against 12), while a single whole element (12) passes that step
// and fails on the count.
TEST(SkinnedHandMesh, EveryArrayIsCheckedForItsSizeAndCount) {
  const MeshBlobs good = builtin_mesh_blobs(Handedness::Left);
  const std::string names_short = "wrist\n";
  struct Case {
    // A pointer to member lets one loop shorten whichever array the row names.
    std::string_view MeshBlobs::*field;
    std::size_t keep;  // bytes of the array kept
    std::string_view expected;
  };
  const std::vector<Case> cases{
      {&MeshBlobs::positions, 5, "raw byte length 5 is not a multiple of element size 12"},
      {&MeshBlobs::positions, 12, "positions count mismatch"},
      {&MeshBlobs::joints, 8, "joints count mismatch"},
      {&MeshBlobs::weights, 6, "raw byte length 6 is not a multiple of element size 16"},
      {&MeshBlobs::weights, 16, "weights count mismatch"},
      {&MeshBlobs::inverse_bind_matrices, 64, "IBM count mismatch"},
      {&MeshBlobs::indices, 2, "indices count mismatch"},
      {&MeshBlobs::parents, 2, "parents count mismatch"},
      {&MeshBlobs::bind_translations, 12, "bind_translations count mismatch"},
      {&MeshBlobs::bind_rotations, 16, "bind_rotations count mismatch"},
  };
  for (const Case& c : cases) {
    // Starts again from the intact arrays, so the only fault is the one this row makes and the
    // message can't come from an earlier row.
    MeshBlobs b = good;
    b.*c.field = (good.*c.field).substr(0, c.keep);
    const auto parsed = SkinnedHandMesh::parse(b);
    ASSERT_FALSE(parsed.ok()) << c.expected;
    EXPECT_EQ(parsed.error(), c.expected);
  }
  // The names are text, so they are checked apart from the binary arrays. "wrist" with its line
  // end counts as one name; the end of line adds no empty second one.
  MeshBlobs b = good;
  b.bone_names = names_short;
  EXPECT_EQ(SkinnedHandMesh::parse(b).error(), "bone_names count mismatch: expected 25, got 1");
  // The uncut arrays parse, which ties the failures above to the cuts.
  EXPECT_TRUE(SkinnedHandMesh::parse(good).ok());
}

TEST(MeshSkinner, RefusesDuplicateNamesAndAMeshWithoutWrist) {
  SkinnedHandMesh m = SkinnedHandMesh::load_builtin(Handedness::Left);
  // Bone 7 is the ring finger's intermediate phalanx and now carries the name of bone 2, the
  // middle finger's. The message must give both indices.
  m.bone_names[7] = m.bone_names[2];
  EXPECT_EQ(MeshSkinner::create(m, false).error(),
            "duplicate bone name middle-finger-phalanx-intermediate at indices 2 and 7");
  // Loaded afresh, because the duplicate name left in m would be an error of its own.
  m = SkinnedHandMesh::load_builtin(Handedness::Left);
  m.bone_names[24] = "forearm";
  EXPECT_EQ(MeshSkinner::create(m, false).error(), "wrist bone not found");
}

TEST(MeshSkinner, ASingularBindMatrixWarnsAndActsAsIdentity) {
  SkinnedHandMesh m = SkinnedHandMesh::load_builtin(Handedness::Left);
  // An all-zero matrix has determinant zero and so no inverse. Creation must still succeed, with a
  // warning.
  m.root_transform = Mat4f{};
  // Has to exist before create() runs, since the warning is logged in there.
  kivo::log::ScopedCapture capture;
  auto s = MeshSkinner::create(m, false);
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(capture->contains(kivo::log::Level::Warn, "kivo_sdk::algorithms::mesh_skinning::skinner",
                                "mesh_bind_matrix is singular, using identity inverse"));
  const auto joints = rest_skeleton(*s);
  const auto out = s->skin(joints);
  // The built-in root transform is itself the identity, so falling back to an identity inverse
  // still puts a vertex of the rest pose where the mesh has it.
  EXPECT_LT(distance(out[100], m.positions[100]), 1e-5f);
}

TEST(MeshSkinner, TheRestSkeletonReproducesTheMeshOnBothSides) {
  for (Handedness side : {Handedness::Left, Handedness::Right}) {
    const SkinnedHandMesh& m = SkinnedHandMesh::load_builtin(side);
    MeshSkinner s(m, side == Handedness::Right);
    EXPECT_EQ(s.wrist_bone(), 24u);
    EXPECT_FALSE(s.bone_of_joint(1));
    // Bone 10 is the index finger's metacarpal, so 11 is the next one along that finger.
    EXPECT_EQ(s.bone_of_joint(5), 11u);  // index-finger-phalanx-proximal
    const auto joints = rest_skeleton(s);
    const auto out = s.skin(joints);
    ASSERT_EQ(out.size(), kMeshVertices);
    float worst = 0;
    // Keeps the largest error only, so a wrong pose gives one failure per side instead of one per
    // vertex.
    for (std::size_t v = 0; v < kMeshVertices; ++v) worst = std::max(worst, distance(out[v], m.positions[v]));
    EXPECT_LT(worst, 1e-5f) << to_string(side);
  }
}

// On the left (x, y, z) becomes (x, z, -y), on the right (-x, z, y). Both only swap and negate
// components, so the way back gives p bit for bit and exact equality can be asked for.
TEST(MeshSkinner, AxisChangesAreInverse) {
  const Vec3f p{0.1f, -0.2f, 0.3f};
  EXPECT_EQ(skeleton_to_mesh(p, false), (Vec3f{0.1f, 0.3f, 0.2f}));
  EXPECT_EQ(skeleton_to_mesh(p, true), (Vec3f{-0.1f, 0.3f, -0.2f}));
  for (bool right : {false, true}) EXPECT_EQ(mesh_to_skeleton(skeleton_to_mesh(p, right), right), p);
}

// Random skeletons around the rest pose, both sides, for reference/lbs.py:
// the mesh arrays, the skeletons (mesh axes) and the skinned vertices.
TEST(MeshSkinningReference, WritesCases) {
  const char* out = std::getenv("KIVO_LBS_REFERENCE_OUT");
  if (!out) GTEST_SKIP() << "KIVO_LBS_REFERENCE_OUT not set";
  // A fixed seed makes the cases repeatable. One generator serves both sides, so the right hand's
  // noise continues the sequence after the left hand's 40 cases, and changing that count changes
  // the right hand's data.
  std::mt19937 rng(110);
  std::normal_distribution<float> g(0.0f, 0.015f);
  std::string text = "{";
  for (Handedness side : {Handedness::Left, Handedness::Right}) {
    const SkinnedHandMesh& m = SkinnedHandMesh::load_builtin(side);
    MeshSkinner s(m, side == Handedness::Right);
    // Turns a range of rows into a JSON array of arrays. The text holds just "[" before the first
    // row, so a length above one means a comma is due.
    const auto vec = [](const auto& rows) {
      std::string r = "[";
      for (const auto& row : rows) {
        r += r.size() > 1 ? ",[" : "[";
        for (std::size_t i = 0; i < row.size(); ++i) {
          // Nine significant digits are enough to read a float back unchanged. Integers need the
          // other branch, because fmt doesn't accept a precision for them.
          if constexpr (std::is_floating_point_v<std::decay_t<decltype(row[i])>>) {
            r += fmt::format("{}{:.9g}", i ? "," : "", row[i]);
          } else {
            r += fmt::format("{}{}", i ? "," : "", row[i]);
          }
        }
        r += "]";
      }
      return r + "]";
    };
    text += fmt::format(
        "{}\"{}\": {{\"positions\": {}, \"joints\": {}, \"weights\": {}, \"ibm\": {}, "
        "\"bind_t\": {}, \"bind_r\": {}, \"root\": {}, \"names\": [",
        side == Handedness::Right ? ", " : "", side, vec(m.positions), vec(m.joints), vec(m.weights),
        vec(m.inverse_bind_matrices), vec(m.bind_translations), vec(m.bind_rotations),
        vec(std::vector<Mat4f>{m.root_transform}));
    for (std::size_t b = 0; b < m.bone_names.size(); ++b)
      text += fmt::format("{}\"{}\"", b ? "," : "", m.bone_names[b]);
    text += "], \"cases\": [";
    for (int c = 0; c < 40; ++c) {
      // Taken anew for each case, so the noise is added to the rest pose and doesn't pile up from
      // case to case.
      auto joints = rest_skeleton(s);
      for (auto& j : joints) {
        for (float& x : j) x += g(rng);
      }
      // Must follow the noise, which would otherwise pull the two joints apart again.
      if (c == 0) joints[6] = joints[5];  // a zero-length bone keeps its rest rotation
      const auto skinned = s.skin(joints);
      text += fmt::format("{}{{\"skeleton\": {}, \"skinned\": {}}}", c ? ", " : "", vec(joints),
                          vec(std::vector<Vec3f>(skinned.begin(), skinned.end())));
    }
    text += "]}";
  }
  text += "}\n";
  std::ofstream(out) << text;
}

// The program side of reference/lbs.py on skeletons the script makes itself:
// with KIVO_LBS_REFERENCE_IN naming them (per side a list of 21 joint
// positions in mesh axes) and KIVO_LBS_REFERENCE_OUT a file to write, writes
// per side the mesh's bone parents and the skinned vertices of each skeleton.
TEST(MeshSkinningReference, SkinsScriptSkeletons) {
  // Skips unless the script has supplied its cases, so an ordinary test run passes over this.
  const auto script = kivo_testing::script_cases("KIVO_LBS_REFERENCE_IN", "KIVO_LBS_REFERENCE_OUT");
  if (!script) GTEST_SKIP() << "run by lbs.py";
  nlohmann::json results = nlohmann::json::object();
  for (Handedness side : {Handedness::Left, Handedness::Right}) {
    const std::string name = side == Handedness::Right ? "right" : "left";
    const SkinnedHandMesh& m = SkinnedHandMesh::load_builtin(side);
    MeshSkinner s(m, side == Handedness::Right);
    nlohmann::json skinned = nlohmann::json::array();
    for (const nlohmann::json& skeleton : script->at(name)) {
      std::array<Vec3f, kSkeletonJoints> joints{};
      // The positions are already in mesh axes, so they go to the skinner without
      // skeleton_to_mesh. at() throws when the script gives too few joints, which fails the test.
      for (std::size_t j = 0; j < kSkeletonJoints; ++j) joints[j] = skeleton.at(j).get<Vec3f>();
      nlohmann::json vertices = nlohmann::json::array();
      for (const Vec3f& v : s.skin(joints)) vertices.push_back(v);
      skinned.push_back(std::move(vertices));
    }
    // The list of name and value pairs becomes a JSON object with the keys "parents" and
    // "skinned".
    results[name] = {{"parents", m.parents}, {"skinned", std::move(skinned)}};
  }
  kivo_testing::write_script_results("KIVO_LBS_REFERENCE_OUT", results);
}

}  // namespace
}  // namespace kivo_sdk::algorithms::mesh_skinning
