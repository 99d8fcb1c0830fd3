// Runs tests of this program again in a child process. A child run selects
// its tests by its arguments alone: GoogleTest's variables of this run are
// not passed on, since under them a child of a sharded run would run only its
// own shard of its one test (mostly nothing, and pass), repeat it, or write
// its report over this run's. Its verdict asks that the child ran as many
// tests as it was meant to, so a child that selected none fails.
//
// For tests of code that reads process-wide settings (the time zone, the log
// filter) which a process with threads must not change with setenv:
//
//   TEST(Suite, Name) {
//     if (!kivo_testing::in_child_with_env({"TZ=UTC0"})) return;
//     ...  // runs in the child
//   }
//
// For a DISABLED_ test that only a child runs: ChildRun.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "kivo_testing/child_process.hpp"

namespace kivo_testing {

// Set in the child to the name of the test it runs.
inline constexpr const char* kChildTestEnv = "KIVO_CHILD_TEST";

// `env` (ChildProcess's entries) for a child run of this program: with every
// GoogleTest variable that would change which tests it runs, how often, or
// where it reports left out.
inline std::vector<std::string> rerun_environment(std::vector<std::string> env) {
  for (const char* gtest : {"GTEST_SHARD_INDEX", "GTEST_TOTAL_SHARDS", "GTEST_SHARD_STATUS_FILE", "GTEST_OUTPUT",
                            "GTEST_FILTER", "GTEST_REPEAT", "GTEST_BRIEF"}) {
    env.emplace_back(gtest);
  }
  return env;
}

// The arguments (after the program's name) of a child run of this program
// that runs the tests `filter` selects, disabled ones included, once.
inline std::vector<std::string> rerun_arguments(const std::string& filter) {
  return {"--gtest_filter=" + filter, "--gtest_also_run_disabled_tests", "--gtest_repeat=1", "--gtest_color=no"};
}

// The verdict on a child run that exited with `status` after writing
// `output`: it passed, and it ran `tests` tests.
inline ::testing::AssertionResult rerun_passed(int status, const std::string& output, std::size_t tests = 1) {
  if (status != 0) return ::testing::AssertionFailure() << "the child run exited with " << status << ":\n" << output;
  const std::string ran = "[  PASSED  ] " + std::to_string(tests) + (tests == 1 ? " test." : " tests.");
  if (output.find(ran) == std::string::npos) {
    return ::testing::AssertionFailure() << "the child run did not pass exactly " << tests << " test(s):\n" << output;
  }
  return ::testing::AssertionSuccess();
}

// A child run of this program: the tests `filter` selects, in this
// environment changed by `env` (ChildProcess's entries). The child is killed
// once `limit` has passed.
class ChildRun {
 public:
  explicit ChildRun(const std::string& filter, const std::vector<std::string>& env = {},
                    std::chrono::milliseconds limit = std::chrono::seconds(60))
      : limit_(limit), child_("/proc/self/exe", rerun_arguments(filter), rerun_environment(env), limit) {}

  // Waits for the child's end; the verdict of rerun_passed.
  ::testing::AssertionResult passed(std::size_t tests = 1) {
    const int status = child_.wait_exit(limit_);
    std::string output;
    while (auto line = child_.next_line(std::chrono::seconds(5))) output += line->text + "\n";
    return rerun_passed(status, output, tests);
  }

 private:
  std::chrono::milliseconds limit_;
  ChildProcess child_;
};

// True in the child: the caller runs the test's body there. In this process:
// runs this one test in a child with its environment changed by `env`
// (ChildProcess's entries), checks that the child ran and passed it (its
// output is shown when not), and returns false.
inline bool in_child_with_env(std::vector<std::string> env,
                              std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  if (const char* inside = std::getenv(kChildTestEnv); inside && name == inside) return true;

  env.push_back(std::string(kChildTestEnv) + "=" + name);
  ChildRun child(name, env, limit);
  EXPECT_TRUE(child.passed()) << name;
  return false;
}

}  // namespace kivo_testing
