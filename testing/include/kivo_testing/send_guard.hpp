// The send guard: every test program, and every emulator or peer program a
// test starts, refuses a datagram that could leave this host (EPERM) while
// the process is not in a private network (see network.hpp). It wraps the C
// library's sendto, sendmsg, sendmmsg, send and write (the last two for
// connected datagram sockets).
//
// What stays on the host: unicast (the kernel routes it as usual), a
// broadcast on a socket without SO_BROADCAST (the kernel refuses it), a
// multicast whose socket sends through loopback (IP_MULTICAST_IF set to a
// loopback address, or the socket bound to "lo"), and an IPv6 multicast of
// interface-local scope. Everything else broadcast or multicast could reach the
// LAN: a multicast TTL of 0 does not keep it on the host.
//
// A test program is guarded from its start and marks its environment with
// kSendGuardEnv, so that the programs it starts carry the guard too.
#pragma once

#include <sys/socket.h>

#include <string>

namespace kivo_testing {

inline constexpr const char* kSendGuardEnv = "KIVO_TEST_SEND_GUARD";

// Called with the destination's text for each refused send, before the send
// fails with EPERM; the default prints a line to standard error.
using SendRefusedHook = void (*)(const char* where);
void set_send_refused_hook(SendRefusedHook hook) noexcept;

// Guards this process from now on whatever its environment (test programs).
void guard_sends() noexcept;

// The destination's text when a send on `fd` to `to` (or, when `to` is null,
// to the connected peer of a datagram socket) could leave the host; empty
// otherwise. Exposed for the guard's own tests.
std::string send_leaves_host(int fd, const sockaddr* to, socklen_t to_len);

}  // namespace kivo_testing
