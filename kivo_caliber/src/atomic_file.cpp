/*
 * Writes a text through a temporary name derived from the target and puts it in place by a rename,
 * with mode 0600, and turns a failure into one line holding the step, the path and the system's
 * message.
 */
#include "kivo_caliber/atomic_file.hpp"

#include <system_error>

#include "kivo_core/files/atomic_write.hpp"

namespace kivo_caliber {

kivo::Result<kivo::Unit, std::string> write_file_atomically(const std::filesystem::path& target,
                                                            std::string_view text) {
  const std::filesystem::path temp = kivo_core::temporary_name(target);
  auto r = kivo_core::replace_file(temp, target, text, kivo_core::ReplaceOptions{.mode = 0600});
  if (r.ok()) return kivo::Unit{};
  const kivo_core::ReplaceFailure& f = r.error();
  const char* step = "rename";
  switch (f.step) {
    case kivo_core::ReplaceStep::Create: step = "create"; break;
    case kivo_core::ReplaceStep::Write: step = "write"; break;
    case kivo_core::ReplaceStep::Sync: step = "sync"; break;
    case kivo_core::ReplaceStep::Close: step = "close"; break;
    case kivo_core::ReplaceStep::Rename: break;
  }
  // A failed rename is reported against the target; the earlier steps name the temporary file they
  // worked on.
  const std::filesystem::path& named = f.step == kivo_core::ReplaceStep::Rename ? target : temp;
  return kivo::err(std::string(step) + " " + named.string() + ": " + f.error.message());
}

}  // namespace kivo_caliber
