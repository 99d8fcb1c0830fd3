// The committed configuration documents under assets/, embedded at build time
// (kivo_embed_files in CMakeLists.txt).
#pragma once

#include <string_view>

namespace kivo_retargeting::assets {

std::string_view hand1_topo_yaml() noexcept;
std::string_view hand2_topo_yaml() noexcept;

}  // namespace kivo_retargeting::assets
