// The SDK log's copy on standard error when nobody reads it: the console
// output over a pipe, and a child process whose standard error is a full pipe
// that keeps writing its log file and counts the lines the terminal did not
// take.
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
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

// A pipe of one page whose read end the test drains when it wants to.
struct SmallPipe {
  int fds[2] = {-1, -1};
  SmallPipe() {
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    EXPECT_GE(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  }
  ~SmallPipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  // Writes through the test's own descriptor until the pipe is full.
  void fill() {
    const int flags = ::fcntl(fds[1], F_GETFL);
    ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
    const std::string block(64, 'x');
    while (::write(fds[1], block.data(), block.size()) > 0) {
    }
    ::fcntl(fds[1], F_SETFL, flags);
  }
  std::string drain() {
    const int flags = ::fcntl(fds[0], F_GETFL);
    ::fcntl(fds[0], F_SETFL, flags | O_NONBLOCK);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::fcntl(fds[0], F_SETFL, flags);
    return out;
  }
};

std::string lines(int from, int count) {
  std::string out;
  for (int i = from; i < from + count; ++i) out += fmt::format("line {}\n", i);
  return out;
}

TEST(ConsoleOutput, APipeThatTakesEverything) {
  SmallPipe pipe;
  ConsoleOutput console(pipe.fds[1]);
  console.write(lines(0, 3));
  console.flush();
  EXPECT_EQ(pipe.drain(), lines(0, 3));
  const OutputTally t = console.take_tally();
  EXPECT_EQ(t.dropped_lines, 0u);
  EXPECT_TRUE(t.wrote);
  // The descriptor it was given keeps its blocking mode.
  EXPECT_EQ(::fcntl(pipe.fds[1], F_GETFL) & O_NONBLOCK, 0);
}

TEST(ConsoleOutput, AFullPipeDropsWholeLinesAndTakesThemAgainOnceRead) {
  SmallPipe pipe;
  ConsoleOutput console(pipe.fds[1]);
  pipe.fill();
  console.write(lines(0, 5));
  console.flush();  // returns at once
  OutputTally t = console.take_tally();
  EXPECT_EQ(t.dropped_lines, 5u);
  EXPECT_FALSE(t.wrote);
  (void)pipe.drain();
  console.write(lines(5, 2));
  console.flush();
  EXPECT_EQ(pipe.drain(), lines(5, 2));
  t = console.take_tally();
  EXPECT_EQ(t.dropped_lines, 0u);
  EXPECT_TRUE(t.wrote);
}

TEST(ConsoleOutput, FollowsItsDescriptorToAnotherPipe) {
  SmallPipe first, second;
  const int fd = ::fcntl(first.fds[1], F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  {
    ConsoleOutput console(fd);
    console.write(lines(0, 1));
    console.flush();
    ASSERT_GE(::dup3(second.fds[1], fd, O_CLOEXEC), 0);  // as a host redirecting its standard error
    console.write(lines(1, 1));
    console.flush();
  }
  ::close(fd);
  EXPECT_EQ(first.drain(), lines(0, 1));
  EXPECT_EQ(second.drain(), lines(1, 1));
}

TEST(ConsoleOutput, AFullSocketDropsTooWithoutASignal) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  const std::string block(4096, 'x');
  while (::send(sv[1], block.data(), block.size(), MSG_DONTWAIT) > 0) {
  }
  {
    ConsoleOutput console(sv[1]);
    console.write(lines(0, 4));
    console.flush();
    EXPECT_EQ(console.take_tally().dropped_lines, 4u);
    ::close(sv[0]);  // no reader any more: an error, not SIGPIPE
    console.write(lines(4, 1));
    console.flush();
    EXPECT_EQ(console.take_tally().dropped_lines, 1u);
  }
  ::close(sv[1]);
}

TEST(ConsoleOutput, TheLogFileNotesWhenTheTerminalStopsAndStartsTakingLines) {
  SmallPipe pipe;
  pipe.fill();
  TempDir dir;
  SdkLogConfig c;
  c.log_dir = dir.path();
  c.terminal = std::make_shared<ConsoleOutput>(pipe.fds[1]);
  auto session = SdkLogSession::start(std::move(c));
  const auto log = [&](int i) {
    session->logger()->write(
        {Level::Info, "kivo_sdk::device", fmt::format("line {}", i), std::chrono::system_clock::now()});
  };
  for (int i = 0; i < 3; ++i) log(i);
  ASSERT_TRUE(session->flush_pending(30s));
  std::string file = read_file(session->file_path());
  EXPECT_NE(file.find("] line 2\n"), std::string::npos);
  EXPECT_NE(file.find("WARN  kivo_sdk] standard error does not take the SDK log: its lines are written to this "
                      "file only until it does\n"),
            std::string::npos)
      << file;
  EXPECT_EQ(session->state()->console_dropped.load(), 3u);
  (void)pipe.drain();
  log(3);
  ASSERT_TRUE(session->flush_pending(30s));
  file = read_file(session->file_path());
  EXPECT_NE(file.find("WARN  kivo_sdk] standard error takes the SDK log again; 3 line(s) were not copied to it\n"),
            std::string::npos)
      << file;
  EXPECT_NE(pipe.drain().find("] line 3\n"), std::string::npos);
}

TEST(ConsoleOutput, ALineCutShortIsEndedBeforeTheNextOne) {
  SmallPipe pipe;
  ConsoleOutput console(pipe.fds[1], 64 * 1024);
  // Room for part of a line longer than the pipe: the rest of it is dropped.
  const std::string long_line = std::string(6000, 'a') + "\n";
  console.write(long_line);
  console.flush();
  const std::string part = pipe.drain();
  EXPECT_FALSE(part.empty());
  EXPECT_LT(part.size(), long_line.size());
  EXPECT_EQ(console.take_tally().dropped_lines, 1u);
  console.write("next\n");
  console.flush();
  EXPECT_EQ(pipe.drain(), "\nnext\n");
}

TEST(ConsoleOutput, ARegularFileTakesEveryLine) {
  TempDir dir;
  const auto path = dir.path() / "err.txt";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  {
    ConsoleOutput console(fd);
    console.write(lines(0, 2));
  }  // flushed on the way out
  ::close(fd);
  EXPECT_EQ(read_file(path), lines(0, 2));
}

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
  for (auto& a : kivo_testing::rerun_arguments("SdkLogConsole.DISABLED_ChildWithAFullStandardError")) args.push_back(a);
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
