// The taxels of the tactile array on the posed hand mesh: the built-in taxel
// map (526 taxels, each a mesh vertex, a zone and its place in that zone's
// array of TactileZones) and the point data of a cloud, x, y, z and pressure
// as little-endian f32 per taxel. Log target
// "kivo_sdk::algorithms::tactile_point_cloud".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_core/schemas/records.hpp"
#include "kivo_sdk/algorithms/mesh_skinning/hand_mesh.hpp"

namespace kivo_sdk::algorithms::tactile_point_cloud {

inline constexpr std::size_t kTaxels = 526;
inline constexpr std::uint32_t kPointStride = 16;

// Zones: 0 palm, 1 thumb, 2 index, 3 middle, 4 ring, 5 pinky.
struct TaxelMap {
  std::vector<std::uint16_t> vertex;
  std::vector<std::uint8_t> zone;
  std::vector<std::int16_t> index;

  std::size_t size() const noexcept { return vertex.size(); }

  // Three parallel raw arrays of one length (u16, u8, i16).
  static kivo::Result<TaxelMap, std::string> parse(std::string_view vertices, std::string_view zones,
                                                   std::string_view indices);
  // The built-in map, parsed on first use.
  static const TaxelMap& builtin();
};

// The zone's array of a zones frame, or none for a zone above 5.
std::span<const float> zone_values(const kivo_core::schemas::TactileZones& zones, std::uint8_t zone) noexcept;

// Replaces `data` with one point per taxel, in map order: the vertex of the
// taxel (a vertex outside `vertices` is warned and placed at the origin) and
// its pressure (0 when its zone or index is outside the frame). `data` keeps
// its capacity, so a reused buffer is not allocated again.
void write_points(const TaxelMap& map, std::span<const mesh_skinning::Vec3f> vertices,
                  const kivo_core::schemas::TactileZones& zones, std::vector<std::uint8_t>& data);

// The cloud's fields: x, y, z and pressure, 32-bit floats (type 7).
std::vector<kivo_core::schemas::PointField> point_fields();

}  // namespace kivo_sdk::algorithms::tactile_point_cloud
