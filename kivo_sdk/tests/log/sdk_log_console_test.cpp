// The SDK log's copy on standard error when nobody reads it: a child process
// whose standard error is a full pipe keeps writing its log file, and counts
// the lines the terminal did not take.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "kivo_sdk/log/sdk_logger.hpp"
#include "kivo_testing/rerun.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace kivo_sdk::log {
namespace {

using namespace std::chrono_literals;
using kivo_sdk::testing::read_file;
using kivo_sdk::testing::TempDir;

// Run by the test below, with a standard error that takes nothing.
TEST(SdkLogConsole, DISABLED_ChildWithAFullStandardError) {
  TempDir dir;
  SdkLogConfig c;
  c.log_dir = dir.path();
  c.level = 3;  // the terminal is this process's standard error
  // Never destroyed: a writer stuck on the terminal would hold up the exit.
  static SdkLogSession* session = SdkLogSession::start(std::move(c)).release();
  ASSERT_TRUE(session->file_mode());
  // A glove stream's worth of parameter lines, in rounds; after each the
  // file holds every line so far.
  std::size_t size = 0;
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 200; ++i) {
      session->logger()->write({Level::Info, "kivo_sdk::device",
                                fmt::format("[GLOVE] GET emf_poses round {} line {} -> ok", round, i),
                                std::chrono::system_clock::now()});
    }
    ASSERT_TRUE(session->flush_pending(10s)) << "round " << round;
    const std::string text = read_file(session->file_path());
    EXPECT_NE(text.find(fmt::format("round {} line 199 -> ok", round)), std::string::npos) << round;
    EXPECT_GT(text.size(), size);
    size = text.size();
  }
  EXPECT_GT(session->state()->console_dropped.load(), 0u);
}

// The pipe of `fds` filled until a write would block.
void fill(const int fds[2]) {
  ASSERT_GE(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
  const std::string block(512, 'x');
  while (::write(fds[1], block.data(), block.size()) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) & ~O_NONBLOCK), 0);
}

TEST(SdkLogConsole, AFullStandardErrorDoesNotStopTheFile) {
  int err[2];
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  fill(err);
  if (HasFatalFailure()) return;
  TempDir out_dir;
  const std::string out = (out_dir.path() / "stdout").string();

  std::vector<std::string> args{"/proc/self/exe"};
  for (auto& a : kivo_testing::rerun_arguments("SdkLogConsole.DISABLED_ChildWithAFullStandardError"))
    args.push_back(a);
  std::vector<std::string> env = kivo_testing::environment_with(kivo_testing::rerun_environment({"KIVO_LOG"}));
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(err[1]);
  ASSERT_EQ(rc, 0);

  // The child's end, or a kill at the limit; its standard error is never read.
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(5ms);  // polling the child's exit
  }
  ::close(err[0]);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  EXPECT_TRUE(kivo_testing::rerun_passed(code, read_file(out)));
}

}  // namespace
}  // namespace kivo_sdk::log
