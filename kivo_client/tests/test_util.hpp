// Helpers of the device-client tests.
#pragma once

#include <string>

#include "kivo_client/error/client_error.hpp"
#include "kivo_testing/hex.hpp"

namespace kivo_client::testing {

using kivo_testing::hex;

// The message of a protocol error, or a text saying the error is another one.
inline std::string protocol_text(const ClientError& e) {
  const auto* p = e.get_if<ClientError::Protocol>();
  return p ? p->message : "(not a protocol error: " + e.to_string() + ")";
}

}  // namespace kivo_client::testing
