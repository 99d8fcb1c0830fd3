/*
 * Gathers failures from the SDK, the operating system and the MCAP writer into one RecordingError
 * and maps a RecordingError back to an SDK status. The KIVO_ERROR macros supply names to
 * type_impl.inc, so they have to be defined before that include.
 */
#include "kivo_recording/error/recording_error.hpp"

#include <fmt/ranges.h>

#include <span>

#include "kivo_core/error_def/debug_text.hpp"
#include "kivo_core/text/utf8.hpp"

namespace kivo_recording {
// The .def's statuses name these unqualified.
namespace recording_error {
using kivo_sdk::SdkStatus;
using kivo_sdk::status_from_sdk_error;
}  // namespace recording_error

#define KIVO_ERROR_DEF "kivo_recording/error/recording_error.def"
#define KIVO_ERROR_STATUS(s) \
  SdkStatus { s }
#define KIVO_ERROR_NS recording_error
#define KIVO_ERROR_CLASS RecordingError
#include "kivo_core/error_def/type_impl.inc"

static_assert(RecordingError::kVariantCount == 14, "RecordingError has 14 variants in a fixed order");

RecordingError RecordingError::from_sdk(kivo_sdk::SdkError e) { return SdkSubscription{std::move(e)}; }
RecordingError RecordingError::from_os_error(int os_error) {
  return Io{std::error_code(os_error, std::system_category())};
}
// The variant is built from the error chain as text, not from the McapError itself.
RecordingError RecordingError::from_mcap(const kivo_mcap::McapError& e) {
  return McapWrite{kivo_mcap::error_chain_text(e)};
}

kivo_sdk::SdkStatus status_from_recording_error(const RecordingError& e) noexcept {
  return recording_error::status_of(e.variant());
}

std::string lossy_path_text(const std::filesystem::path& path) {
  // Binding native() to a std::string holds on POSIX, where paths are byte strings; the cast below
  // only views those bytes.
  const std::string& bytes = path.native();
  return kivo_core::text::utf8_lossy(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace kivo_recording
