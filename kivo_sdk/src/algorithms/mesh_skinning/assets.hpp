// The hand meshes' and the taxel map's arrays compiled into the library
// (written by tools/hand_mesh/generate.py, embedded by kivo_embed_files with
// the SDK's other embedded files, in their one namespace).
#pragma once

#include <string_view>

namespace kivo_sdk::devices::kivo_glove::assets {

std::string_view left_positions_bin() noexcept;
std::string_view left_inverse_bind_matrices_bin() noexcept;
std::string_view left_indices_bin() noexcept;
std::string_view left_bind_translations_bin() noexcept;
std::string_view left_bind_rotations_bin() noexcept;
std::string_view right_positions_bin() noexcept;
std::string_view right_inverse_bind_matrices_bin() noexcept;
std::string_view right_indices_bin() noexcept;
std::string_view right_bind_translations_bin() noexcept;
std::string_view right_bind_rotations_bin() noexcept;
std::string_view joints_bin() noexcept;
std::string_view weights_bin() noexcept;
std::string_view parents_bin() noexcept;
std::string_view bone_names_txt() noexcept;
std::string_view root_transform_bin() noexcept;
std::string_view taxel_vertices_bin() noexcept;
std::string_view taxel_zones_bin() noexcept;
std::string_view taxel_indices_bin() noexcept;

}  // namespace kivo_sdk::devices::kivo_glove::assets

namespace kivo_sdk::algorithms::mesh_skinning {
namespace assets = kivo_sdk::devices::kivo_glove::assets;
}  // namespace kivo_sdk::algorithms::mesh_skinning
