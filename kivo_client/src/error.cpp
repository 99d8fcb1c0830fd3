/*
 * Gives the client's six error types their texts and shared members by expanding common include
 * files once per error list. In the first half each list goes through texts.inc inside its own
 * namespace, and to_string and debug_string pass the stored variant to the functions generated
 * there. In the second half members_impl.inc is expanded once per class. Macros choose what each
 * include works on, so they must be set before it and cleared before the next block.
 */
#include "kivo_client/error.hpp"

#include "kivo_core/error_def/debug_text.hpp"

namespace kivo_client {

namespace transport_error {
namespace {
// The list is picked through this macro, which is undefined again after the include because
// redefining a macro with different text is an error. The unnamed namespace keeps the generated
// helpers local to this source file, and the named one around it keeps the six sets apart.
#define KIVO_ERROR_DEF "kivo_client/errors/transport_error.def"
#include "kivo_core/error_def/texts.inc"
#undef KIVO_ERROR_DEF
}  // namespace
}  // namespace transport_error

std::string TransportError::to_string() const { return transport_error::display_of(variant()); }
std::string TransportError::debug_string() const { return transport_error::debug_of(variant()); }

namespace protocol_error {
namespace {
#define KIVO_ERROR_DEF "kivo_client/errors/protocol_error.def"
#include "kivo_core/error_def/texts.inc"
#undef KIVO_ERROR_DEF
}  // namespace
}  // namespace protocol_error

std::string ProtocolError::to_string() const { return protocol_error::display_of(variant()); }
std::string ProtocolError::debug_string() const { return protocol_error::debug_of(variant()); }

namespace session_error {
namespace {
#define KIVO_ERROR_DEF "kivo_client/errors/session_error.def"
#include "kivo_core/error_def/texts.inc"
#undef KIVO_ERROR_DEF
}  // namespace
}  // namespace session_error

std::string SessionError::to_string() const { return session_error::display_of(variant()); }
std::string SessionError::debug_string() const { return session_error::debug_of(variant()); }

namespace zenoh_error {
namespace {
#define KIVO_ERROR_DEF "kivo_client/errors/zenoh_error.def"
#include "kivo_core/error_def/texts.inc"
#undef KIVO_ERROR_DEF
}  // namespace
}  // namespace zenoh_error

// ZenohError gets only its display text here, with no debug_string beside it; the same holds for
// BridgeError.
std::string ZenohError::to_string() const { return zenoh_error::display_of(variant()); }

namespace bridge_error {
namespace {
#define KIVO_ERROR_DEF "kivo_client/errors/bridge_error.def"
#include "kivo_core/error_def/texts.inc"
#undef KIVO_ERROR_DEF
}  // namespace
}  // namespace bridge_error

std::string BridgeError::to_string() const { return bridge_error::display_of(variant()); }

namespace client_error {
namespace {
#define KIVO_ERROR_DEF "kivo_client/errors/client_error.def"
#include "kivo_core/error_def/texts.inc"
#undef KIVO_ERROR_DEF
}  // namespace
}  // namespace client_error

std::string ClientError::to_string() const { return client_error::display_of(variant()); }
std::string ClientError::debug_string() const { return client_error::debug_of(variant()); }

}  // namespace kivo_client

// The members every error type shares.
namespace kivo_client {

// The three macros must all refer to the same error: its list, its namespace and its class.
// Pairing transport_error with ProtocolError, say, would mix two types in one expansion.
#define KIVO_ERROR_DEF "kivo_client/errors/transport_error.def"
#define KIVO_ERROR_NS transport_error
#define KIVO_ERROR_CLASS TransportError
#include "kivo_core/error_def/members_impl.inc"
#undef KIVO_ERROR_CLASS
#undef KIVO_ERROR_NS
#undef KIVO_ERROR_DEF

#define KIVO_ERROR_DEF "kivo_client/errors/protocol_error.def"
#define KIVO_ERROR_NS protocol_error
#define KIVO_ERROR_CLASS ProtocolError
#include "kivo_core/error_def/members_impl.inc"
#undef KIVO_ERROR_CLASS
#undef KIVO_ERROR_NS
#undef KIVO_ERROR_DEF

#define KIVO_ERROR_DEF "kivo_client/errors/session_error.def"
#define KIVO_ERROR_NS session_error
#define KIVO_ERROR_CLASS SessionError
#include "kivo_core/error_def/members_impl.inc"
#undef KIVO_ERROR_CLASS
#undef KIVO_ERROR_NS
#undef KIVO_ERROR_DEF

#define KIVO_ERROR_DEF "kivo_client/errors/zenoh_error.def"
#define KIVO_ERROR_NS zenoh_error
#define KIVO_ERROR_CLASS ZenohError
#include "kivo_core/error_def/members_impl.inc"
#undef KIVO_ERROR_CLASS
#undef KIVO_ERROR_NS
#undef KIVO_ERROR_DEF

#define KIVO_ERROR_DEF "kivo_client/errors/bridge_error.def"
#define KIVO_ERROR_NS bridge_error
#define KIVO_ERROR_CLASS BridgeError
#include "kivo_core/error_def/members_impl.inc"
#undef KIVO_ERROR_CLASS
#undef KIVO_ERROR_NS
#undef KIVO_ERROR_DEF

#define KIVO_ERROR_DEF "kivo_client/errors/client_error.def"
#define KIVO_ERROR_NS client_error
#define KIVO_ERROR_CLASS ClientError
#include "kivo_core/error_def/members_impl.inc"
#undef KIVO_ERROR_CLASS
#undef KIVO_ERROR_NS
#undef KIVO_ERROR_DEF

}  // namespace kivo_client
