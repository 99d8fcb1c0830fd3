/*
 * Builds point-cloud bytes from a skinned hand mesh and a tactile frame, one record per taxel. A
 * TaxelMap holds three parallel arrays that tie each taxel to a mesh vertex for its position and
 * to a zone and an element for its pressure. write_points walks these arrays, and point_fields
 * describes the record layout it writes, so the two must change together.
 */
#include "kivo_sdk/algorithms/tactile_point_cloud/taxel_points.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algorithms/mesh_skinning/assets.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/log_targets.hpp"

namespace kivo_sdk::algorithms::tactile_point_cloud {

namespace {

static_assert(std::endian::native == std::endian::little, "the map and the point data are little-endian");

constexpr std::string_view kTarget = log_target::kTaxelPointsTarget;
constexpr std::uint8_t kFloat32 = 7;

template <class T>
kivo::Result<std::vector<T>, std::string> elements(std::string_view raw, std::string_view name) {
  // A remainder means a truncated array or the wrong element type. Empty input is accepted and
  // gives an empty vector.
  if (raw.size() % sizeof(T) != 0) {
    return kivo::err(
        fmt::format("taxel {}: raw byte length {} is not a multiple of element size {}", name, raw.size(), sizeof(T)));
  }
  std::vector<T> out(raw.size() / sizeof(T));
  // Copying avoids reading through a pointer that may not be aligned for T. An empty view may hold
  // a null pointer, which memcpy must not get.
  if (!out.empty()) std::memcpy(out.data(), raw.data(), raw.size());
  return out;
}

}  // namespace

kivo::Result<TaxelMap, std::string> TaxelMap::parse(std::string_view vertices, std::string_view zones,
                                                    std::string_view indices) {
  TaxelMap m;
  m.vertex = KIVO_TRY(elements<std::uint16_t>(vertices, "vertices"));
  m.zone = KIVO_TRY(elements<std::uint8_t>(zones, "zones"));
  m.index = KIVO_TRY(elements<std::int16_t>(indices, "indices"));
  // write_points reads all three arrays with one index and checks no bounds on them, so equal
  // lengths are settled here.
  if (m.zone.size() != m.vertex.size() || m.index.size() != m.vertex.size()) {
    return kivo::err(fmt::format("taxel map arrays differ in length: {} vertices, {} zones, {} indices",
                                 m.vertex.size(), m.zone.size(), m.index.size()));
  }
  return m;
}

const TaxelMap& TaxelMap::builtin() {
  // Parsed once, on first use; later calls return the same object.
  static const TaxelMap map = [] {
    namespace a = mesh_skinning::assets;
    auto parsed = parse(a::taxel_vertices_bin(), a::taxel_zones_bin(), a::taxel_indices_bin());
    // Nothing can be mapped without this table, so a bad one ends the process, with the reason in
    // both the log and stderr.
    if (!parsed.ok() || parsed->size() != kTaxels) {
      const std::string why = parsed.ok() ? fmt::format("{} taxels", parsed->size()) : parsed.error();
      KIVO_ERROR(kTarget, "built-in taxel map: {}", why);
      std::fprintf(stderr, "built-in taxel map: %s\n", why.c_str());
      std::abort();
    }
    return std::move(parsed).value();
  }();
  return map;
}

// The span points into z and must not outlive it. An unknown zone gives an empty span, which
// write_points turns into zero pressure.
std::span<const float> zone_values(const kivo_core::schemas::TactileZones& z, std::uint8_t zone) noexcept {
  switch (zone) {
    case 0: return z.palm;
    case 1: return z.thumb;
    case 2: return z.index;
    case 3: return z.middle;
    case 4: return z.ring;
    case 5: return z.pinky;
    default: return {};
  }
}

void write_points(const TaxelMap& map, std::span<const mesh_skinning::Vec3f> vertices,
                  const kivo_core::schemas::TactileZones& zones, std::vector<std::uint8_t>& data) {
  // Sized to the map, so a buffer reused from an earlier frame keeps no stale records.
  data.resize(map.size() * kPointStride);
  std::uint8_t* out = data.data();
  for (std::size_t t = 0; t < map.size(); ++t, out += kPointStride) {
    mesh_skinning::Vec3f p{0, 0, 0};
    const std::size_t v = map.vertex[t];
    if (v < vertices.size()) {
      p = vertices[v];
    } else {
      // The taxel still gets a record at the origin, so record t always belongs to taxel t.
      KIVO_WARN(kTarget, "taxel {}: vertex index {} out of bounds, using origin", t, v);
    }
    const std::span<const float> values = zone_values(zones, map.zone[t]);
    const std::int16_t i = map.index[t];
    // A negative index, or one past the end of its zone, reads as no pressure.
    const float pressure = i >= 0 && static_cast<std::size_t>(i) < values.size() ? values[i] : 0.0f;
    std::memcpy(out, p.data(), 12);
    std::memcpy(out + 12, &pressure, 4);
  }
}

std::vector<kivo_core::schemas::PointField> point_fields() {
  return {{"x", 0, kFloat32}, {"y", 4, kFloat32}, {"z", 8, kFloat32}, {"pressure", 12, kFloat32}};
}

}  // namespace kivo_sdk::algorithms::tactile_point_cloud
