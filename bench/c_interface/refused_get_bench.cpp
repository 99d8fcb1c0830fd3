// C GET of a path that names only a topic: refused before any traffic. The
// device handle decides by lookup; the list scan it replaced, which copied
// the device's whole parameter and topic lists on every call, is measured
// beside it as the reference. A glove on the device emulator (UDP loopback).
//
//   BM_RefusedGet/<path>          kivo_dev_get refused (the whole C call)
//   BM_ClassifyByLookup/<path>    KivoDevice::names_only_a_topic alone
//   BM_ClassifyByListScan/<path>  the former decision: list_params() and
//                                 list_topics() copied, then scanned
//   BM_GetOfAParameter            an answered GET over loopback, for scale
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "device/handle.hpp"
#include "frame/handle.hpp"
#include "kivo_client/manager/client_manager.hpp"
#include "kivo_devsim/device.hpp"
#include "kivo_devsim/profile.hpp"
#include "kivo_sdk/devices/device_kinds.hpp"
#include "kivo_sdk/hub/hub.hpp"
#include "kivo_sdk/manager/client_access.hpp"
#include "kivo_sdk/manager/sdk_manager.hpp"
#include "kivo_sdk_c.h"
#include "kivo_testing/emulator_options.hpp"
#include "kivo_testing/sdk_c/own_manager.hpp"

namespace {

namespace manager = kivo_sdk::manager;

// The former classification, as the C layer did it.
bool names_only_a_topic_by_lists(const kivo_sdk::device::KivoDevice& dev, std::string_view path) {
  if (!dev.is_connected()) return false;
  const auto bare = [](std::string_view p) { return p.starts_with('/') ? p.substr(1) : p; };
  std::string wanted(bare(path));
  std::replace(wanted.begin(), wanted.end(), '.', '/');
  for (const auto& p : dev.list_params()) {
    if ((p.can_get || p.can_set) && bare(p.path) == wanted) return false;
  }
  for (const auto& t : dev.list_topics()) {
    if (bare(t.path) == wanted) return true;
  }
  return false;
}

class Rig {
 public:
  static Rig& get() {
    static Rig* rig = new Rig();  // lives until exit: the manager's tasks may run to the end
    return *rig;
  }
  KivoDevice* dev() const { return dev_; }

 private:
  Rig() {
    auto profile = kivo_devsim::load_profile(std::filesystem::path(KIVO_DEVSIM_PROFILES) / "glove.json");
    if (!profile.ok()) fail("glove profile");
    auto sim = kivo_devsim::Device::start(kivo_testing::emulator_options(std::move(profile).value()));
    if (!sim.ok()) fail("emulator");
    sim_ = std::move(sim).value();
    manager_ = kivo_sdk_c::testing::own_manager(client_);
    manager_->start();
    auto dev = kivo_sdk_c::testing::connect_on_loopback(*manager_, *sim_, "bench");
    if (!dev.ok()) fail(dev.error().to_string());
    dev_ = kivo_sdk_c::box_handle<KivoDevice>(std::move(dev).value());
  }
  [[noreturn]] static void fail(const std::string& what) {
    std::fprintf(stderr, "refused_get_bench: %s failed\n", what.c_str());
    std::abort();
  }

  std::unique_ptr<kivo_devsim::Device> sim_;
  kivo_client::ClientManager client_;
  manager::SdkManager::Ptr manager_;
  KivoDevice* dev_ = nullptr;
};

// A real topic of the glove and one of its virtual topics.
constexpr const char* kPaths[] = {"imu_raw/palm", "hand_joint_angles"};

void BM_RefusedGet(benchmark::State& state) {
  const char* path = kPaths[state.range(0)];
  state.SetLabel(path);
  KivoDevice* dev = Rig::get().dev();
  for (auto _ : state) {
    std::uint8_t* data = nullptr;
    std::size_t len = 0;
    const auto rc = kivo_dev_get(dev, path, &data, &len);
    if (rc == KIVO_OK) {
      state.SkipWithError("the GET was not refused");
      kivo_buffer_free(data, len);
      return;
    }
    benchmark::DoNotOptimize(rc);
  }
}
BENCHMARK(BM_RefusedGet)->DenseRange(0, 1);

void BM_ClassifyByLookup(benchmark::State& state) {
  const char* path = kPaths[state.range(0)];
  state.SetLabel(path);
  const auto& dev = kivo_sdk_c::handle_object(Rig::get().dev());
  for (auto _ : state) benchmark::DoNotOptimize(dev.names_only_a_topic(path));
}
BENCHMARK(BM_ClassifyByLookup)->DenseRange(0, 1);

void BM_ClassifyByListScan(benchmark::State& state) {
  const char* path = kPaths[state.range(0)];
  state.SetLabel(path);
  const auto& dev = kivo_sdk_c::handle_object(Rig::get().dev());
  for (auto _ : state) benchmark::DoNotOptimize(names_only_a_topic_by_lists(dev, path));
}
BENCHMARK(BM_ClassifyByListScan)->DenseRange(0, 1);

void BM_GetOfAParameter(benchmark::State& state) {
  KivoDevice* dev = Rig::get().dev();
  for (auto _ : state) {
    std::uint8_t* data = nullptr;
    std::size_t len = 0;
    if (kivo_dev_get(dev, "device_mode", &data, &len) != KIVO_OK) {
      state.SkipWithError(kivo_last_error());
      return;
    }
    kivo_buffer_free(data, len);
  }
}
BENCHMARK(BM_GetOfAParameter)->UseRealTime();

}  // namespace
