/*
 * Deforms a hand mesh to follow a set of joint positions by linear blend skinning with up to four
 * bones per vertex. Setup in build resolves bone names to indices, composes the rest pose down the
 * parent chain and sizes the buffers that skin overwrites on each call. skin then puts bones at
 * the joints, turns linked bones toward their child, forms one matrix per bone and blends the
 * vertices. The mesh is held by pointer, so it must outlive the skinner and keep its vertex count.
 */
#include "kivo_sdk/algorithms/mesh_skinning/skinner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string_view>

#include "kivo_rt/log.hpp"
#include "kivo_sdk/log_targets.hpp"

namespace kivo_sdk::algorithms::mesh_skinning {

namespace {

constexpr std::string_view kSkinnerTarget = log_target::kMeshSkinnerTarget;
constexpr float kMinLength = 1e-6f;
// Cross products no longer than this give shortest_arc no usable axis, so it returns the identity
// instead of dividing by a tiny length.
constexpr float kAxisTolerance = 1.1920929e-7f;
// A cosine of -0.99 is an angle of about 172 degrees. Beyond it the axis of the shortest arc is
// ill-defined and could flip between frames, so skin keeps the rest rotation.
constexpr float kOppositeLimit = -0.99f;
constexpr Quatf kIdentity{0, 0, 0, 1};
constexpr Mat4f kIdentity4{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// The skeleton joints' bones, by joint index (joint 1, the thumb's carpometacarpal joint, drives none).
constexpr std::array<std::string_view, kSkeletonJoints> kJointBones{
    "wrist",
    "",
    "thumb-phalanx-proximal",
    "thumb-phalanx-distal",
    "thumb-tip",
    "index-finger-phalanx-proximal",
    "index-finger-phalanx-intermediate",
    "index-finger-phalanx-distal",
    "index-finger-tip",
    "middle-finger-phalanx-proximal",
    "middle-finger-phalanx-intermediate",
    "middle-finger-phalanx-distal",
    "middle-finger-tip",
    "ring-finger-phalanx-proximal",
    "ring-finger-phalanx-intermediate",
    "ring-finger-phalanx-distal",
    "ring-finger-tip",
    "pinky-finger-phalanx-proximal",
    "pinky-finger-phalanx-intermediate",
    "pinky-finger-phalanx-distal",
    "pinky-finger-tip",
};

Vec3f sub(const Vec3f& a, const Vec3f& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
float dot(const Vec3f& a, const Vec3f& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3f cross(const Vec3f& a, const Vec3f& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
float norm(const Vec3f& a) { return std::sqrt(dot(a, a)); }

// Hamilton product, (x, y, z, w) order.
Quatf mul(const Quatf& a, const Quatf& b) {
  return {a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1], a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0],
          a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3], a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2]};
}

// The negated test sends a NaN length, as well as zero, to the identity.
Quatf normalised(const Quatf& q) {
  const float n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  if (!(n > 0.0f)) return kIdentity;
  return {q[0] / n, q[1] / n, q[2] / n, q[3] / n};
}

// Computes q v q*, with v as a quaternion of zero w. The conjugate equals the inverse only for a
// unit q; other lengths would also scale v.
Vec3f rotate(const Quatf& q, const Vec3f& v) {
  const Quatf r = mul(mul(q, {v[0], v[1], v[2], 0}), {-q[0], -q[1], -q[2], q[3]});
  return {r[0], r[1], r[2]};
}

// The shortest-arc rotation taking unit a to unit b.
Quatf shortest_arc(const Vec3f& a, const Vec3f& b) {
  const float d = dot(a, b);
  if (d >= 1.0f) return kIdentity;
  const Vec3f c = cross(a, b);
  const float n = norm(c);
  if (n <= kAxisTolerance) return kIdentity;
  // A quaternion holds half the angle. For a = (1, 0, 0) and b = (0, 1, 0), d is 0, half is 45
  // degrees and the result is (0, 0, 0.707, 0.707), a quarter turn about z. The clamp keeps
  // rounding from pushing acos outside its domain.
  const float half = 0.5f * std::acos(std::clamp(d, -1.0f, 1.0f));
  const float s = std::sin(half) / n;
  return {c[0] * s, c[1] * s, c[2] * s, std::cos(half)};
}

// The rigid transform of (unit) q and t.
Mat4f homogeneous(const Quatf& q, const Vec3f& t) {
  const float x = q[0], y = q[1], z = q[2], w = q[3];
  return {1 - 2 * (y * y + z * z),
          2 * (x * y + z * w),
          2 * (x * z - y * w),
          0,
          2 * (x * y - z * w),
          1 - 2 * (x * x + z * z),
          2 * (y * z + x * w),
          0,
          2 * (x * z + y * w),
          2 * (y * z - x * w),
          1 - 2 * (x * x + y * y),
          0,
          t[0],
          t[1],
          t[2],
          1};
}

// Matrices are column-major: element (row, c) is at c * 4 + row, and translation sits at 12 to 14.
// The product applies b first, then a.
Mat4f mul(const Mat4f& a, const Mat4f& b) {
  Mat4f r{};
  for (int c = 0; c < 4; ++c) {
    for (int row = 0; row < 4; ++row) {
      float s = 0;
      for (int k = 0; k < 4; ++k) s += a[k * 4 + row] * b[c * 4 + k];
      r[c * 4 + row] = s;
    }
  }
  return r;
}

// The inverse by cofactors (in double), or nothing when the determinant is exactly 0.
std::optional<Mat4f> inverse(const Mat4f& f) {
  // Builds the adjugate first and divides by the determinant last. Doubles limit the cancellation
  // error in these sums of triple products, which float would suffer far more.
  std::array<double, 16> m{}, inv{};
  std::copy(f.begin(), f.end(), m.begin());
  inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] + m[9] * m[7] * m[14] +
           m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
  inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] - m[8] * m[7] * m[14] -
           m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
  inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] + m[8] * m[7] * m[13] +
           m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
  inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] - m[8] * m[6] * m[13] -
            m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
  inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] - m[9] * m[3] * m[14] -
           m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
  inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] + m[8] * m[3] * m[14] +
           m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
  inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] - m[8] * m[3] * m[13] -
           m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
  inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] + m[8] * m[2] * m[13] +
            m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
  inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] + m[5] * m[3] * m[14] + m[13] * m[2] * m[7] -
           m[13] * m[3] * m[6];
  inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] - m[4] * m[3] * m[14] -
           m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
  inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] + m[4] * m[3] * m[13] +
            m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
  inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] - m[4] * m[2] * m[13] -
            m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
  inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] - m[5] * m[3] * m[10] - m[9] * m[2] * m[7] +
           m[9] * m[3] * m[6];
  inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] + m[4] * m[3] * m[10] + m[8] * m[2] * m[7] -
           m[8] * m[3] * m[6];
  inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] - m[4] * m[3] * m[9] - m[8] * m[1] * m[7] +
            m[8] * m[3] * m[5];
  inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] + m[4] * m[2] * m[9] + m[8] * m[1] * m[6] -
            m[8] * m[2] * m[5];
  // Expands along the first column, reusing the four cofactors already computed for the first row
  // of the inverse.
  const double det = m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
  if (det == 0.0) return std::nullopt;
  Mat4f out{};
  for (std::size_t i = 0; i < 16; ++i) out[i] = static_cast<float>(inv[i] / det);
  return out;
}

std::string bone_name(std::string_view finger, std::string_view part) { return fmt::format("{}-{}", finger, part); }

}  // namespace

// Both variants are proper rotations, so handedness is preserved. The right-hand mapping is its
// own inverse; the left-hand one is undone by mesh_to_skeleton, for example (1, 2, 3) to (1, 3,
// -2) and back.
Vec3f skeleton_to_mesh(const Vec3f& p, bool right) noexcept {
  return right ? Vec3f{-p[0], p[2], p[1]} : Vec3f{p[0], p[2], -p[1]};
}

Vec3f mesh_to_skeleton(const Vec3f& p, bool right) noexcept {
  return right ? Vec3f{-p[0], p[2], p[1]} : Vec3f{p[0], -p[2], p[1]};
}

// Reports a bad mesh to the caller as an error, where the constructor taking mirror logs it and
// aborts. build reads the mesh through mesh_, so that pointer has to be set before it runs.
kivo::Result<MeshSkinner, std::string> MeshSkinner::create(const SkinnedHandMesh& mesh, bool mirror) {
  MeshSkinner s(mesh);
  KIVO_TRY(s.build(mirror));
  return s;
}

MeshSkinner::MeshSkinner(const SkinnedHandMesh& mesh, bool mirror) : mesh_(&mesh) {
  auto built = build(mirror);
  if (!built.ok()) {
    KIVO_ERROR(kSkinnerTarget, "{}", built.error());
    std::fprintf(stderr, "mesh skinner: %s\n", built.error().c_str());
    std::abort();
  }
}

kivo::Result<kivo::Unit, std::string> MeshSkinner::build(bool mirror) {
  const SkinnedHandMesh& m = *mesh_;
  const std::size_t bones = m.bone_names.size();
  mirror_ = mirror;
  // The transparent comparator lets find look up a string_view without building a temporary
  // string.
  std::map<std::string, std::size_t, std::less<>> by_name;
  for (std::size_t i = 0; i < bones; ++i) {
    // emplace keeps the first entry when the name exists, so it->second is the earlier index
    // reported in the error. Unique names are needed because all the links below are resolved by
    // name.
    const auto [it, fresh] = by_name.emplace(m.bone_names[i], i);
    if (!fresh)
      return kivo::err(fmt::format("duplicate bone name {} at indices {} and {}", m.bone_names[i], it->second, i));
  }
  const auto find = [&](std::string_view name) -> std::optional<std::size_t> {
    const auto it = by_name.find(name);
    return it == by_name.end() ? std::nullopt : std::optional(it->second);
  };
  const auto wrist = find("wrist");
  // The wrist is the one bone a mesh must have. Other names that are missing just leave their
  // joint or link unset, and skin falls back for those bones.
  if (!wrist) return kivo::err(std::string("wrist bone not found"));
  wrist_ = *wrist;
  for (std::size_t j = 0; j < kSkeletonJoints; ++j) {
    joint_bone_[j] = kJointBones[j].empty() ? std::nullopt : find(kJointBones[j]);
  }
  // child_ names the bone that a bone points at, which sets its direction in skin. A finger tip
  // has nothing further to point at, so copy_ makes it take the rotation of the distal phalanx.
  child_.assign(bones, std::nullopt);
  copy_.assign(bones, std::nullopt);
  const auto link = [&](std::vector<std::optional<std::size_t>>& table, std::string_view from, std::string_view to) {
    const auto a = find(from), b = find(to);
    if (a && b) table[*a] = *b;
  };
  link(child_, "thumb-metacarpal", "thumb-phalanx-proximal");
  link(child_, "thumb-phalanx-proximal", "thumb-phalanx-distal");
  link(child_, "thumb-phalanx-distal", "thumb-tip");
  link(copy_, "thumb-tip", "thumb-phalanx-distal");
  for (std::string_view f : {"index-finger", "middle-finger", "ring-finger", "pinky-finger"}) {
    link(child_, bone_name(f, "metacarpal"), bone_name(f, "phalanx-proximal"));
    link(child_, bone_name(f, "phalanx-proximal"), bone_name(f, "phalanx-intermediate"));
    link(child_, bone_name(f, "phalanx-intermediate"), bone_name(f, "phalanx-distal"));
    link(child_, bone_name(f, "phalanx-distal"), bone_name(f, "tip"));
    link(copy_, bone_name(f, "tip"), bone_name(f, "phalanx-distal"));
  }

  // Rest world transforms: a bone's local bind pose after its parent's.
  rest_pos_.assign(bones, Vec3f{});
  rest_rot_.assign(bones, kIdentity);
  std::vector<std::uint8_t> state(bones, 0);  // 0 to do, 1 in progress, 2 done
  const auto local = [&](std::size_t l) {
    return std::pair{l < m.bind_rotations.size() ? m.bind_rotations[l] : kIdentity,
                     l < m.bind_translations.size() ? m.bind_translations[l] : Vec3f{}};
  };
  // Resolves the parent before the bone, so parents may come later in the index order. The lambda
  // receives itself as self because it cannot name itself. In a loop a to b to a, starting at a, b
  // finds a in progress and becomes a root, and a is then composed after b.
  const auto resolve = [&](auto& self, std::size_t l) -> void {
    if (state[l] == 2) return;
    state[l] = 1;
    auto [q, t] = local(l);
    const std::int16_t p = l < m.parents.size() ? m.parents[l] : -1;
    // A parent out of range, or on a loop back to this bone, counts as none.
    if (p >= 0 && static_cast<std::size_t>(p) < bones && state[static_cast<std::size_t>(p)] != 1) {
      const auto parent = static_cast<std::size_t>(p);
      self(self, parent);
      // The local translation is expressed in the parent's axes, so it is turned by the parent's
      // world rotation before the parent's position is added.
      const Vec3f moved = rotate(rest_rot_[parent], t);
      t = {rest_pos_[parent][0] + moved[0], rest_pos_[parent][1] + moved[1], rest_pos_[parent][2] + moved[2]};
      q = mul(rest_rot_[parent], q);
    }
    rest_pos_[l] = t;
    rest_rot_[l] = q;
    state[l] = 2;
  };
  for (std::size_t l = 0; l < bones; ++l) resolve(resolve, l);

  // skin applies this inverse last, after each bone's world transform. A singular root transform
  // is not fatal: the identity stands in and setup goes on.
  if (const auto inv = inverse(m.root_transform)) {
    bind_inverse_ = *inv;
  } else {
    KIVO_WARN(kSkinnerTarget, "mesh_bind_matrix is singular, using identity inverse");
    bind_inverse_ = kIdentity4;
  }
  pos_.assign(bones, Vec3f{});
  rot_.assign(bones, kIdentity);
  skin_.assign(bones, kIdentity4);
  out_.assign(m.positions.size(), Vec3f{});
  return kivo::Unit{};
}

// Takes joint positions in the same space as the rest pose and uses them as given, without axis
// conversion. The returned span views out_, so the next call overwrites it and it must not outlive
// the skinner.
std::span<const Vec3f> MeshSkinner::skin(std::span<const Vec3f, kSkeletonJoints> joints) {
  const SkinnedHandMesh& m = *mesh_;
  const std::size_t bones = pos_.size();
  // Starting from the rest positions matters for bones no joint drives, such as the metacarpals:
  // they stay at rest while their child may move, and they turn toward it.
  std::copy(rest_pos_.begin(), rest_pos_.end(), pos_.begin());
  for (std::size_t j = 0; j < kSkeletonJoints; ++j) {
    if (joint_bone_[j]) pos_[*joint_bone_[j]] = joints[j];
  }
  // Runs in index order, so a copied rotation is from this call only if its source has a lower
  // index than the tip.
  for (std::size_t k = 0; k < bones; ++k) {
    // The wrist follows its joint in position only; its orientation stays that of the rest pose.
    if (k == wrist_) {
      rot_[k] = rest_rot_[k];
    } else if (child_[k]) {
      const std::size_t c = *child_[k];
      const Vec3f d0 = sub(rest_pos_[c], rest_pos_[k]);
      const Vec3f d1 = sub(pos_[c], pos_[k]);
      const float n0 = norm(d0), n1 = norm(d1);
      rot_[k] = rest_rot_[k];
      // Coincident joints give no direction to divide out, so the bone keeps its rest rotation.
      if (n0 > kMinLength && n1 > kMinLength) {
        const Vec3f a{d0[0] / n0, d0[1] / n0, d0[2] / n0};
        const Vec3f b{d1[0] / n1, d1[1] / n1, d1[2] / n1};
        // The arc is applied after the rest rotation, in world space. It swings the bone from its
        // rest direction to the current one and adds no twist about the bone.
        if (dot(a, b) >= kOppositeLimit) rot_[k] = mul(shortest_arc(a, b), normalised(rest_rot_[k]));
      }
    } else if (copy_[k]) {
      // Sources come first in bone order for the built-in meshes.
      rot_[k] = rot_[*copy_[k]];
    } else {
      rot_[k] = kIdentity;
    }
  }
  for (std::size_t k = 0; k < bones; ++k) {
    const Mat4f& ibm = k < m.inverse_bind_matrices.size() ? m.inverse_bind_matrices[k] : kIdentity4;
    // Read right to left: the inverse bind matrix takes a vertex into bone space, the posed bone
    // takes it out again, and bind_inverse_ removes the root transform.
    skin_[k] = mul(mul(bind_inverse_, homogeneous(rot_[k], pos_[k])), ibm);
  }
  const std::size_t n = m.positions.size();
  for (std::size_t v = 0; v < n; ++v) {
    const Vec3f& p = m.positions[v];
    float x = 0, y = 0, z = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const float w = m.weights[v][i];
      const std::size_t b = m.joints[v][i];
      // Skipped influences are not made up for by rescaling the others: weights 0.5 and 0.5 with
      // one bone out of range yield half the blended position, and a vertex with no usable
      // influence lands at the origin.
      if (w == 0.0f || b >= bones) continue;
      const Mat4f& s = skin_[b];
      x += w * (s[0] * p[0] + s[4] * p[1] + s[8] * p[2] + s[12]);
      y += w * (s[1] * p[0] + s[5] * p[1] + s[9] * p[2] + s[13]);
      z += w * (s[2] * p[0] + s[6] * p[1] + s[10] * p[2] + s[14]);
    }
    out_[v] = {x, y, z};
  }
  return out_;
}

}  // namespace kivo_sdk::algorithms::mesh_skinning
