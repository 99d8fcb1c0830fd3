// Runs the current test again in a child process with an environment of its
// own: for tests of code that reads process-wide settings (the time zone, the
// log filter) which a process with threads must not change with setenv. The
// child is a fresh run of this program with only this test selected.
//
//   TEST(Suite, Name) {
//     if (!kivo_testing::in_child_with_env({"TZ=UTC0"})) return;
//     ...  // runs in the child
//   }
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kivo_testing/child_process.hpp"

namespace kivo_testing {

// Set in the child to the name of the test it runs.
inline constexpr const char* kChildTestEnv = "KIVO_CHILD_TEST";

// True in the child: the caller runs the test's body there. In this process:
// starts the child with its environment changed by `env` (ChildProcess's
// entries), checks that it ran this one test and passed it (its output is
// shown when not), and returns false.
inline bool in_child_with_env(std::vector<std::string> env,
                              std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  if (const char* inside = std::getenv(kChildTestEnv); inside && name == inside) return true;

  env.push_back(std::string(kChildTestEnv) + "=" + name);
  // The child runs the whole of this one test and writes no report of its own.
  for (const char* gtest : {"GTEST_SHARD_INDEX", "GTEST_TOTAL_SHARDS", "GTEST_SHARD_STATUS_FILE", "GTEST_OUTPUT",
                            "GTEST_FILTER", "GTEST_REPEAT"}) {
    env.emplace_back(gtest);
  }
  std::string output;
  int status = -1;
  {
    ChildProcess child("/proc/self/exe", {"--gtest_filter=" + name, "--gtest_color=no", "--gtest_repeat=1"}, env,
                       limit);
    status = child.wait_exit(limit);
    while (auto line = child.next_line(std::chrono::seconds(5))) output += line->text + "\n";
  }
  EXPECT_EQ(status, 0) << "the child run of " << name << " failed:\n" << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << "the child run did not run " << name << ":\n"
                                                                    << output;
  return false;
}

}  // namespace kivo_testing
