// Linked into every test program: the send guard (kivo_testing/send_guard.hpp)
// from the program's start, a refused send failing the running test, the
// connect guard's refusals (kivo_testing/connect_guard.hpp) failing it too, and the
// guard's mark in the environment, so that the emulators and peers a test
// starts carry it too.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "kivo_testing/connect_guard.hpp"
#include "kivo_testing/send_guard.hpp"

namespace {

void fail_the_test(const char* where) {
  std::fprintf(stderr, "test network guard: refused a broadcast or multicast send to %s outside a private network\n",
               where);
  ADD_FAILURE() << "a broadcast or multicast send to " << where
                << " outside a private network namespace (run the test in one, or stub the interface list)";
}

void fail_the_test_on_connect(const char* where) {
  std::fprintf(stderr, "test network guard: refused a connection to %s outside a private network\n", where);
  ADD_FAILURE() << "a connection to " << where
                << " outside a private network namespace (tests reach only loopback, or run in one)";
}

const bool g_installed = [] {
  kivo_testing::set_connect_refused_hook(&fail_the_test_on_connect);
  kivo_testing::set_send_refused_hook(&fail_the_test);
  kivo_testing::guard_sends();
  ::setenv(kivo_testing::kSendGuardEnv, "1", 1);
  return true;
}();

}  // namespace
