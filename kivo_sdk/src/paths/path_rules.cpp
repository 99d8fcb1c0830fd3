/*
 * Rejects parameter and topic paths that are empty or start with '/', with a reason suited to each
 * kind; nothing else about the path is checked.
 */
#include "kivo_sdk/paths/path_rules.hpp"

#include <string>

namespace kivo_sdk::paths {

namespace {

kivo::Result<kivo::Unit, SdkError> validate_path(std::string_view path, std::string_view slash_reason) {
  // front() is undefined on an empty view, so emptiness is tested first; the error for an empty
  // path follows below.
  if (!path.empty() && path.front() == '/') {
    return kivo::err(SdkError::InvalidPathFormat{std::string(path), std::string(slash_reason)});
  }
  if (path.empty()) return kivo::err(SdkError::InvalidPathFormat{std::string(path), "path cannot be empty"});
  return kivo::Unit{};
}

}  // namespace

kivo::Result<kivo::Unit, SdkError> validate_param_path(std::string_view path) {
  return validate_path(path,
                       "param path must not start with '/'. Use '.' to separate node levels, e.g., 'sensor.gain' "
                       "instead of '/sensor/gain'.");
}

kivo::Result<kivo::Unit, SdkError> validate_topic_path(std::string_view path) {
  return validate_path(path,
                       "topic path must not start with '/'. Use 'sensor/tactile_matrix' instead of "
                       "'/sensor/tactile_matrix'.");
}

}  // namespace kivo_sdk::paths
