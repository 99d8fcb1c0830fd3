/*
 * Defines NativeHandError from its .def list and turns its values into client errors. Most hand
 * failures become Protocol errors with a short fixed text; a closed session becomes Disconnected.
 */
#include "kivo_sdk/devices/kivo_hand/native_hand_error.hpp"

#include <utility>

#include "kivo_core/error_def/debug_text.hpp"

namespace kivo_sdk::devices::kivo_hand {
// These macros parameterise type_impl.inc, so they must be defined before it is included.
#define KIVO_ERROR_DEF "kivo_sdk/devices/kivo_hand/native_hand_error.def"
#define KIVO_ERROR_NS native_hand_error
#define KIVO_ERROR_CLASS NativeHandError
#include "kivo_core/error_def/type_impl.inc"

static_assert(NativeHandError::kVariantCount == 5, "NativeHandError has 5 variants in a fixed order");

kivo_client::ClientError hand_error_to_client_error(NativeHandError e) {
  using kivo_client::ClientError;
  using ::kivo_hand::HandError;
  const auto protocol = [](std::string text) -> ClientError { return ClientError::Protocol{std::move(text)}; };

  if (e.is<NativeHandError::TactileNotPaired>()) return protocol("tactile not present");
  // The pointer refers into e, which stays intact so that the last line can still format it.
  auto* wrapped = e.get_if<NativeHandError::Hand>();
  if (wrapped == nullptr) return protocol(e.to_string());

  HandError& h = wrapped->error;
  // Three causes share one text: a missing hand, failed USB I/O and a lost glove link look alike
  // to the client.
  if (h.is<HandError::NotFound>() || h.is<HandError::UsbIo>() || h.is<HandError::TactileConnectionLost>()) {
    return protocol("device disconnected");
  }
  if (h.is<HandError::Busy>()) return protocol("device busy");
  if (h.is<HandError::SessionClosed>()) return ClientError::Disconnected{};
  if (h.is<HandError::Timeout>() || h.is<HandError::TactileFrameTimeout>()) return protocol("timeout");
  if (auto* u = h.get_if<HandError::Unsupported>()) return protocol("unsupported: " + u->message);
  return protocol(e.to_string());
}

}  // namespace kivo_sdk::devices::kivo_hand
