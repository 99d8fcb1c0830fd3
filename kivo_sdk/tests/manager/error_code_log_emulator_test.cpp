// The error-code log of a glove and of a second-generation hand on the device
// emulator, through the manager over the real device client: registration
// starts it, its attached record reaches error_codes.log, and removing the
// device stops it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "kivo_devsim/device.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/error_codes/error_code_log.hpp"
#include "kivo_testing/emulator.hpp"
#include "kivo_testing/rerun.hpp"
#include "kivo_testing/sdk/emulated_device.hpp"
#include "kivo_testing/sdk/manager_fakes.hpp"
#include "kivo_testing/sdk/storage_test_util.hpp"
#include "kivo_testing/wait.hpp"
#include "support/memory_hub.hpp"

namespace kivo_sdk::manager::testing {
namespace {

using kivo::log::Level;
using kivo::log::ScopedCapture;
using kivo_testing::wait_until;
using namespace std::chrono_literals;

TEST(ErrorCodeLogOnEmulator, StartsAtRegistrationWritesTheFileAndStopsAtDisconnect) {
  // The process's error-code log file is placed under the home of its first
  // line: the case runs in a child of its own, so that no earlier case of
  // this program has placed it elsewhere, with one home for the whole case.
  if (!kivo_testing::in_child_with_env({})) return;
  kivo_sdk::testing::TempHome home;
  const auto log_file = error_codes::default_paths().log_file;
  struct Case {
    const char* profile;
    const char* sn;
  };
  for (const Case c : {Case{"glove.json", "GLV0000000000001"}, Case{"hand2.json", "HND2000000000001"}}) {
    SCOPED_TRACE(c.profile);
    auto profile = kivo_devsim::load_profile(kivo_sdk::testing::devsim_profile(c.profile));
    ASSERT_TRUE(profile.ok());
    auto sim = kivo_testing::start_emulator(kivo_testing::emulator_options(std::move(profile).value()));
    ASSERT_NE(sim, nullptr);

    kivo_client::ClientManager client;
    ManagerServices s;
    s.client = std::make_shared<ClientManagerAccess>(client);
    s.hub = std::make_shared<kivo_sdk::testing::MemoryHub>();
    s.sharing = no_device_sharing();
    auto manager = SdkManager::create(std::move(s));
    manager->start();

    ScopedCapture cap(Level::Debug);
    ConnectOptions options;
    options.auto_time_sync_interval.reset();
    options.share_over_zenoh = false;
    auto dev = manager->connect(ConnectTarget::address(sim->udp_endpoint()), "emu", options);
    ASSERT_TRUE(dev.ok()) << dev.error().to_string();

    // The stream runs at 1 Hz: its first frame gives the attached record.
    const std::string attached = std::string(c.sn) + " error-code stream attached ";
    EXPECT_TRUE(
        wait_until([&] { return kivo_sdk::testing::read_text(log_file).find(attached) != std::string::npos; }, 2s))
        << kivo_sdk::testing::read_text(log_file);
    EXPECT_EQ(cap->count_containing(Level::Info, error_codes::kTarget, attached), 1u);

    // The disconnect returns once the task has ended, by the stop or by the
    // end of its stream.
    ASSERT_TRUE(manager->disconnect("emu", DisconnectReason::UserInitiated).ok());
    const auto ended =
        cap->count_containing(Level::Debug, error_codes::kTarget, "[emu] error-code log stopped") +
        cap->count_containing(Level::Debug, error_codes::kTarget, std::string(c.sn) + " hms_codes stream ended: ");
    EXPECT_EQ(ended, 1u);
  }
}

}  // namespace
}  // namespace kivo_sdk::manager::testing
