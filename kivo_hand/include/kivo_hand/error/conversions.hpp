// How the errors of the layers beneath become the HandError of the public
// hand operations.
#pragma once

#include <string_view>

#include "kivo_hand/error/driver_errors.hpp"
#include "kivo_hand/error/hand_error.hpp"

namespace kivo_hand {

// For every SDO-based hand operation: NoReply becomes Timeout(1000) whatever
// the call's time-out, AlreadyInFlight the internal error with its text,
// TransportFailed the USB I/O error with the transport's text.
HandError config_link_error(const HandLinkError& e);

// For the realtime controller's target sends: TransportFailed becomes the USB
// I/O error with the transport's text, anything else the internal error with
// the link error's own text.
HandError link_send_error(const HandLinkError& e);

// Opening the hand's USB device: NotFound names the hand's USB ids and the
// requested serial number, Busy stays Busy, anything else is a USB I/O error.
HandError hand_open_error(const HandTransportError& e, std::string_view serial);

}  // namespace kivo_hand
