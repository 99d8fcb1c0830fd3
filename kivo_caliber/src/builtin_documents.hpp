// The committed documents under assets/, embedded at build time
// (kivo_embed_files in CMakeLists.txt).
#pragma once

#include <string_view>

namespace kivo_caliber::assets {

std::string_view skeleton_a_json() noexcept;
std::string_view skeleton_b_json() noexcept;
std::string_view joint_limits_json() noexcept;
std::string_view hand_urdf_template_urdf() noexcept;

}  // namespace kivo_caliber::assets
