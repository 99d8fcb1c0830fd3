// A device client's error as the SDK reports it for one of its calls.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "kivo_client/error/client_error.hpp"
#include "kivo_sdk/error/sdk_error.hpp"

namespace kivo_sdk::device {

// The client's error, with a missing path named as the SDK caller gave it
// (the client saw the device's form of it).
inline SdkError from_client(kivo_client::ClientError e, std::string_view caller_path) {
  if (e.is<kivo_client::ClientError::PathNotFound>()) return SdkError::PathNotFound{std::string(caller_path)};
  return SdkError::from_client_error(std::move(e));
}

}  // namespace kivo_sdk::device
