/*
 * Locates the bound user's contact model directory and notices when the model file in it changes.
 * A change is judged by directory and modification time down to the nanosecond, not by content,
 * and the files are looked at once in kContactModelPollFrames calls of poll.
 */
#include "kivo_sdk/devices/kivo_glove/handlers/contact_model_watch.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "kivo_rt/log.hpp"
#include "kivo_sdk/home/layout.hpp"

namespace kivo_sdk::devices::kivo_glove::handlers {

namespace fs = std::filesystem;

std::optional<fs::path> contact_model_dir(const params::SdkParamStore& store, std::string_view target) {
  auto user = store.bound_user_id();
  if (!user.ok()) return std::nullopt;
  auto files = home::user_contact_model_files(user.value(), store.device_sn());
  if (!files.ok()) {
    KIVO_WARN(target, "no contact model directory for sn={}: {}; using the untrained defaults", store.device_sn(),
              files.error());
    return std::nullopt;
  }
  return std::move(files).value().dir;
}

std::optional<ContactModelStamp> contact_model_stamp(const std::optional<fs::path>& dir) {
  // A relative path would depend on the process's working directory, so it counts as no model.
  if (!dir || !dir->is_absolute()) return std::nullopt;
  struct stat st {};
  if (::stat((*dir / "contact.json").c_str(), &st) != 0) {
    // Only a missing contact.json falls back to the network file.
    if (errno != ENOENT || ::stat((*dir / "contact.safetensors").c_str(), &st) != 0) return std::nullopt;
  }
  return ContactModelStamp{*dir, static_cast<std::int64_t>(st.st_mtim.tv_sec),
                           static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

// An empty outer optional means not due or unchanged; a filled one around an empty stamp means the
// model has gone. committed_ is not updated here, so a difference is reported at each due poll
// until committed_ matches.
std::optional<std::optional<ContactModelStamp>> ContactModelWatch::poll() {
  if (++frames_ < kContactModelPollFrames) return std::nullopt;
  frames_ = 0;
  auto now = contact_model_stamp(dir_);
  if (now == committed_) return std::nullopt;
  return std::optional<std::optional<ContactModelStamp>>(std::in_place, std::move(now));
}

}  // namespace kivo_sdk::devices::kivo_glove::handlers
