// A writer killed at random moments: after every kill the registry and the
// parameter file parse and hold every change the writer had reported done.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "kivo_sdk/home/layout.hpp"
#include "kivo_sdk/params/param_file.hpp"
#include "kivo_sdk/params/param_store.hpp"
#include "kivo_sdk/users/registry.hpp"
#include "kivo_testing/sdk/storage_test_util.hpp"

namespace kivo_sdk::files {
namespace {

using namespace kivo_sdk::testing;
using namespace std::chrono_literals;

constexpr std::string_view kCounterUser = "u_counter";
constexpr std::string_view kParamUser = "u_params";

// The description of one user serves as the counter. Zero means that no change has reached the
// file yet.
long counter_in_registry(const users::UserRegistryFile& reg) {
  for (const users::UserInfo& u : reg.users)
    if (u.user_id == kCounterUser && u.description) return std::stol(*u.description);
  return 0;
}

// Indexing a missing table gives an empty view in toml++, so a file without imu_mount ends up as 0
// too.
long counter_in_params(const toml::table& t) {
  const auto v = t["imu_mount"]["meta"].value<std::string>();
  return v ? std::stol(*v) : 0;
}

// Sends one line such as "R 12". So short a write to a pipe is atomic under POSIX, so a kill can't
// leave half a line behind.
void report(int fd, char kind, long n) {
  const std::string line = std::string(1, kind) + " " + std::to_string(n) + "\n";
  (void)!::write(fd, line.data(), line.size());
}

// The writer: alternately a registry change and a parameter save, each with
// the next number, reported once it returned success. Never returns.
[[noreturn]] void run_writer(int report_fd) {
  // Counting resumes from what is on disk: if the last writer got as far as 7, this one writes 8
  // next.
  auto reg0 = users::UserRegistry::read();
  auto params0 = params::read_param_file(kParamUser, "S1");
  // _exit leaves the forked child without running the exit handlers or test teardown inherited
  // from the parent. The parent shows the code: 3 for a failed start, 4 for a registry that can't
  // be read in the loop.
  if (!reg0.ok() || !params0.ok()) ::_exit(3);
  long reg_n = counter_in_registry(*reg0);
  long param_n = counter_in_params(*params0);
  auto store = params::SdkParamStore::load("S1", 1, kParamUser);
  if (!store.ok()) ::_exit(3);
  std::mt19937_64 gen(static_cast<std::uint64_t>(::getpid()));
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  for (;;) {
    // The lock is held over reading, changing and writing. If it can't be had, this round goes on
    // to the parameter save and the next one tries again.
    if (auto lock = users::UserRegistry::lock(); lock.ok()) {
      auto reg = users::UserRegistry::read();
      if (!reg.ok()) ::_exit(4);
      bool found = false;
      for (users::UserInfo& u : reg->users)
        if (u.user_id == kCounterUser) {
          u.description = std::to_string(reg_n + 1);
          u.updated_at = users::now_rfc3339();
          found = true;
        }
      if (!found)
        reg->users.push_back(users::UserInfo{std::string(kCounterUser), "Counter", std::to_string(reg_n + 1), false,
                                             users::now_rfc3339(), users::now_rfc3339(), std::nullopt});
      // The number rises only after a successful write, so the reported number equals the stored
      // one and a failed write is retried with the same number.
      if (users::UserRegistry::write(*reg).ok()) report(report_fd, 'R', ++reg_n);
    }
    toml::array matrix;
    for (int i = 0; i < 9; ++i) matrix.push_back(dist(gen));
    // Counter and matrix go into one save, so a counter found on disk implies a matrix beside it.
    // The chain stops at the first failure, and then nothing is reported.
    if ((*store)->set("imu_mount.meta", toml::value<std::string>(std::to_string(param_n + 1))).ok() &&
        (*store)->set("imu_mount.palm.b_palm", matrix).ok() && (*store)->persist().ok())
      report(report_fd, 'P', ++param_n);
  }
}

TEST(CrashSafety, WriterKilledAtRandomMomentsLosesNothingReported) {
  TempHome home;
  // Some bulk, so that a torn write would show.
  users::UserRegistryFile seed = users::UserRegistry::read().value();
  // Forty descriptions of 200 bytes make at least 8,000 bytes of registry.
  for (int i = 0; i < 40; ++i)
    seed.users.push_back(users::UserInfo{"u_filler" + std::to_string(i), "Filler " + std::to_string(i),
                                         std::string(200, 'd'), false, users::now_rfc3339(), users::now_rfc3339(),
                                         std::nullopt});
  ASSERT_TRUE(users::UserRegistry::write(seed).ok());

  constexpr int kKills = 200;
  // The fixed seed repeats the delays from run to run, though scheduling still shifts the moment
  // of the kill.
  std::mt19937 gen(4242);
  std::uniform_int_distribution<int> early_delay_us(0, 40000);
  std::uniform_int_distribution<int> late_delay_us(0, 15000);
  long reported_reg = 0, reported_params = 0;
  int reports = 0;
  const auto deadline = std::chrono::steady_clock::now() + 300s;
  for (int kill_no = 0; kill_no < kKills; ++kill_no) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "too slow; stopped after " << kill_no << " kills";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The child inherits both pipe ends. The parent must close its write end, or the draining loop
    // below would never see the end of the data.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      run_writer(fds[1]);
    }
    ::close(fds[1]);
    std::string lines;
    char buf[4096];
    if (kill_no % 2 == 0) {
      // Anywhere from the start, the writer's own reading included.
      std::this_thread::sleep_for(std::chrono::microseconds(early_delay_us(gen)));
    } else {
      // Somewhere after the first change was done, however slow the machine.
      struct pollfd p {
        fds[0], POLLIN, 0
      };
      // Waits up to ten seconds for the first report. What is read here must be kept, since those
      // bytes won't come out of the pipe again.
      if (::poll(&p, 1, 10000) == 1) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n > 0) lines.append(buf, static_cast<std::size_t>(n));
      }
      std::this_thread::sleep_for(std::chrono::microseconds(late_delay_us(gen)));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    // Reaps the writer, so that it is certainly gone before its files are examined.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Fails if the writer ended by itself before the kill, which would mean that one of its own
    // checks went wrong.
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited with " << WEXITSTATUS(status) << " at kill " << kill_no;

    // Reports stay in the pipe after the writer's death; the read returns 0 once they are used up.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) lines.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    std::istringstream in(lines);
    char kind;
    long n;
    // Numbers rise within a kind, so the last one stands. Without a new report, the value found on
    // disk in the round before stays.
    while (in >> kind >> n) {
      ++reports;
      (kind == 'R' ? reported_reg : reported_params) = n;
    }

    SCOPED_TRACE("kill " + std::to_string(kill_no));
    auto reg = users::UserRegistry::read();
    ASSERT_TRUE(reg.ok()) << reg.error().to_string();
    // Catches lost filler users as well as a second counter user: the size is the seed, plus one
    // once the counter exists.
    ASSERT_EQ(reg->users.size(), seed.users.size() + (counter_in_registry(*reg) > 0 ? 1 : 0));
    const long on_disk_reg = counter_in_registry(*reg);
    // With 12 reported, the disk may hold 12, or 13 if the kill fell between the write and its
    // report. Less than 12 would be a lost change.
    ASSERT_GE(on_disk_reg, reported_reg);
    ASSERT_LE(on_disk_reg, reported_reg + 1);  // at most the change in flight
    // The next writer starts from the disk, so the baseline must too: after 13 on disk it goes on
    // with 14, which a baseline of 12 would reject.
    reported_reg = on_disk_reg;

    auto params = params::read_param_file(kParamUser, "S1");
    ASSERT_TRUE(params.ok()) << params.error().to_string();
    const long on_disk_params = counter_in_params(*params);
    ASSERT_GE(on_disk_params, reported_params);
    ASSERT_LE(on_disk_params, reported_params + 1);
    if (on_disk_params > 0) {
      const toml::array* m = (*params)["imu_mount"]["palm"]["b_palm"].as_array();
      ASSERT_NE(m, nullptr);
      ASSERT_EQ(m->size(), 9u);
      ASSERT_EQ((*params)["meta"]["device_sn"].value<std::string>(), "S1");
    }
    reported_params = on_disk_params;
    // A lock file left by the killed writer is broken by the next one at
    // once, however young.
  }
  // More than 200 / 4 = 50 reports are needed; with hardly any, the comparisons above would prove
  // little.
  EXPECT_GT(reports, kKills / 4) << "the writer hardly ever got to report";
  EXPECT_GT(reported_reg, 0);
  EXPECT_GT(reported_params, 0);

  // The next write of each file removes what the killed writers left.
  const fs::path params_dir = home::user_params_file(kParamUser, "S1").value().parent_path();
  {
    // The last writer may have died holding the lock, and taking it must still be quick.
    const auto start = std::chrono::steady_clock::now();
    auto lock = users::UserRegistry::lock();
    ASSERT_TRUE(lock.ok()) << lock.error().to_string();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    ASSERT_TRUE(users::UserRegistry::write(users::UserRegistry::read().value()).ok());
  }
  auto params = params::read_param_file(kParamUser, "S1").value();
  ASSERT_TRUE(params::write_param_file(1, "S1", kParamUser, params).ok());
  // Comparing with an empty list makes a failure print the names of the leftovers.
  EXPECT_EQ(temp_files_in(home.users()), std::vector<std::string>{});
  EXPECT_EQ(temp_files_in(params_dir), std::vector<std::string>{});
}

}  // namespace
}  // namespace kivo_sdk::files
