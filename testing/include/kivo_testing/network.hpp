// What a test may do with the network it runs in: whether that network is a
// private one (loopback only, as inside a namespace a test made).
#pragma once

#include <ifaddrs.h>
#include <net/if.h>

namespace kivo_testing {

// True when no interface but loopback exists: a broadcast or multicast sent
// here reaches nothing beyond this host.
inline bool only_loopback_network() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool only_loopback = true;
  for (auto* i = list; i; i = i->ifa_next) {
    if ((i->ifa_flags & IFF_LOOPBACK) == 0) only_loopback = false;
  }
  ::freeifaddrs(list);
  return only_loopback;
}

}  // namespace kivo_testing
