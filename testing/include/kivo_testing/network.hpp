// What a test may do with the network it runs in: whether that network is a
// private one (loopback only, as inside a namespace a test made), and which
// environment entries a test must not pass on when it reruns itself in such
// a namespace.
#pragma once

#include <ifaddrs.h>
#include <net/if.h>

#include <string_view>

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

// GoogleTest's sharding variables: a rerun of one test with them would pick
// its own shard of that single test and mostly run nothing.
inline bool is_sharding_variable(std::string_view entry) {
  for (std::string_view name : {"GTEST_SHARD_INDEX=", "GTEST_TOTAL_SHARDS=", "GTEST_SHARD_STATUS_FILE="}) {
    if (entry.starts_with(name)) return true;
  }
  return false;
}

}  // namespace kivo_testing
