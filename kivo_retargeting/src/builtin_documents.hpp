// The committed configuration documents and robot models under assets/, embedded at build time
// (kivo_embed_files in CMakeLists.txt).
#pragma once

#include <string_view>

namespace kivo_retargeting::assets {

std::string_view hand1_topo_yaml() noexcept;
std::string_view hand2_topo_yaml() noexcept;

// The robot-hand models (assets/robots/, written by make_robot_urdfs.py).
std::string_view hand1_left_urdf() noexcept;
std::string_view hand1_right_urdf() noexcept;
std::string_view hand2_left_urdf() noexcept;
std::string_view hand2_right_urdf() noexcept;

}  // namespace kivo_retargeting::assets
