#include "kivo_sdk/log_decoder/decode_error.hpp"

#include "kivo_core/error_def/debug_text.hpp"

namespace kivo_sdk::log_decoder {
namespace decode_error {
namespace {
#define KIVO_ERROR_DEF "kivo_sdk/log_decoder/decode_error.def"
#include "kivo_core/error_def/texts.inc"
#undef KIVO_ERROR_DEF
}  // namespace
}  // namespace decode_error

std::string_view DeviceLogDecodeError::name() const noexcept { return decode_error::name_of(variant()); }
std::string DeviceLogDecodeError::to_string() const { return decode_error::display_of(variant()); }
std::string DeviceLogDecodeError::debug_string() const { return decode_error::debug_of(variant()); }

}  // namespace kivo_sdk::log_decoder

// The members every error type shares.
namespace kivo_sdk::log_decoder {

#define KIVO_ERROR_DEF "kivo_sdk/log_decoder/decode_error.def"
#define KIVO_ERROR_NS decode_error
#define KIVO_ERROR_CLASS DeviceLogDecodeError
#include "kivo_core/error_def/members_impl.inc"
#undef KIVO_ERROR_CLASS
#undef KIVO_ERROR_NS
#undef KIVO_ERROR_DEF

}  // namespace kivo_sdk::log_decoder
