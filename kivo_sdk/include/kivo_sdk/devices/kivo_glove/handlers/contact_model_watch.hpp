// Where the tactile handlers find a glove's contact model, and how they
// notice that it changed: the model directory of the store's SDK user and
// the glove, and its stamp (the directory and the modification time of
// contact.json, or of contact.safetensors without it), compared every 30
// frames.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "kivo_sdk/params/param_store.hpp"

namespace kivo_sdk::devices::kivo_glove::handlers {

inline constexpr std::uint32_t kContactModelPollFrames = 30;

// The contact-model directory of the store's bound user and the glove; none
// without a bound user, and none (warned under `target`) when the serial
// number cannot name a directory.
std::optional<std::filesystem::path> contact_model_dir(const params::SdkParamStore& store, std::string_view target);

struct ContactModelStamp {
  std::filesystem::path dir;
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  bool operator==(const ContactModelStamp&) const = default;
};

// The stamp of a model directory; none without a directory, for a relative
// path, or when the file's status cannot be read.
std::optional<ContactModelStamp> contact_model_stamp(const std::optional<std::filesystem::path>& dir);

// The committed stamp and the frame counter of one handler.
class ContactModelWatch {
 public:
  explicit ContactModelWatch(std::optional<std::filesystem::path> dir)
      : dir_(std::move(dir)), committed_(contact_model_stamp(dir_)) {}

  // Counts one frame; every 30th the current stamp when it differs from the
  // committed one (the caller commits it once the reload succeeded).
  std::optional<std::optional<ContactModelStamp>> poll();
  void commit(std::optional<ContactModelStamp> stamp) { committed_ = std::move(stamp); }

  const std::optional<std::filesystem::path>& dir() const noexcept { return dir_; }

 private:
  std::optional<std::filesystem::path> dir_;
  std::optional<ContactModelStamp> committed_;
  std::uint32_t frames_ = 0;
};

}  // namespace kivo_sdk::devices::kivo_glove::handlers
