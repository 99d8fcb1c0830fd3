#include "kivo_retargeting/error.hpp"

#include "kivo_core/error_def/debug_text.hpp"

namespace kivo_retargeting {
namespace retarget_error {
namespace {
#define KIVO_ERROR_DEF "kivo_retargeting/error/retarget_error.def"
#include "kivo_core/error_def/texts.inc"
#undef KIVO_ERROR_DEF
}  // namespace
}  // namespace retarget_error

std::string_view RetargetError::name() const noexcept { return retarget_error::name_of(variant()); }
std::string RetargetError::to_string() const { return retarget_error::display_of(variant()); }
std::string RetargetError::debug_string() const { return retarget_error::debug_of(variant()); }

#define KIVO_ERROR_DEF "kivo_retargeting/error/retarget_error.def"
#define KIVO_ERROR_NS retarget_error
#define KIVO_ERROR_CLASS RetargetError
#include "kivo_core/error_def/members_impl.inc"
#undef KIVO_ERROR_CLASS
#undef KIVO_ERROR_NS
#undef KIVO_ERROR_DEF

}  // namespace kivo_retargeting
