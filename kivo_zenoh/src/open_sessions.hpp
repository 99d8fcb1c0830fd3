// Sessions still open when the process exits. Their threads (the I/O thread
// above all) use process-wide objects, such as the error categories of the C++
// and asio libraries, that the destruction of static objects takes away; an
// exit handler closes these sessions, and so joins their threads, first.
#pragma once

#include <memory>

namespace kivo::zenoh::detail {

class SessionCore;

// How a session is closed (the session core knows how).
using CloseSession = void (*)(SessionCore& core);

// Closes `core` with `close` at process exit unless it is gone by then. The
// first call registers the exit handler.
void close_at_exit(const std::shared_ptr<SessionCore>& core, CloseSession close);

}  // namespace kivo::zenoh::detail
