// The connect guard: every test program refuses (EPERM) a connect() of a
// stream socket to an address beyond loopback while the process is not in a
// private network (see network.hpp), and the refusal fails the running test.
// A datagram socket's connect() sends nothing; what it sends afterwards is the
// send guard's (send_guard.hpp).
#pragma once

#include <sys/socket.h>

#include <string>

namespace kivo_testing {

// Called with the destination's text for each refused connect.
using ConnectRefusedHook = void (*)(const char* where);
void set_connect_refused_hook(ConnectRefusedHook hook) noexcept;

// The destination's text when a connect to `to` is refused: an IPv4 or IPv6
// address outside 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104, outside a
// private network. Empty when it is let through (other families too).
std::string connect_refused(const sockaddr* to, socklen_t to_len, bool in_private_network);

}  // namespace kivo_testing
