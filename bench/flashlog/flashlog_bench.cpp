// Flash-log export of the second-generation hand against the device emulator
// on loopback: one whole export per iteration (head, one SET and one GET per
// chunk of 1024 bytes, one line written per frame, fsync and rename), in bytes
// of the device's ring per second.
//
//   BM_FlashLogExport/<ring bytes>
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kivo_client/manager/client_device.hpp"
#include "kivo_client/manager/negotiate.hpp"
#include "kivo_devsim/device.hpp"
#include "kivo_sdk/flashlog/export.hpp"
#include "kivo_sdk/flashlog/wire.hpp"
#include "kivo_testing/emulator_options.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kivo_sdk::flashlog;

// Frames of 100 bytes (a 10-byte header and a 90-byte entry).
std::vector<std::uint8_t> ring_of(std::size_t bytes) {
  std::vector<std::uint8_t> ring;
  for (std::size_t i = 0; ring.size() + 100 <= bytes; ++i) {
    std::string message = "motor " + std::to_string(i) + " temperature ok";
    message.resize(84, '.');
    const auto frame = encode_frame(1'700'000'000'000 + i, LogEntry{LogLevel::Info, "dev", message}.encode());
    ring.insert(ring.end(), frame.begin(), frame.end());
  }
  return ring;
}

void BM_FlashLogExport(benchmark::State& state) {
  auto o = kivo_testing::emulator_options(std::move(kivo_devsim::find_profile("hand2")).value());
  o.record_limit = 16;
  auto sim = std::move(kivo_devsim::Device::start(std::move(o))).value();
  const auto ring = ring_of(static_cast<std::size_t>(state.range(0)));
  sim->set_flash_log(ring);

  kivo_client::device::ConnectOptions options;
  options.auto_time_sync_interval.reset();
  auto connection = kivo_client::device::ProtocolConnection::connect_udp(sim->udp_endpoint(), std::nullopt, options);
  kivo_client::DeviceIdentity id;
  id.name = "bench";
  id.serial_number = "BENCH2";
  auto device = kivo_client::ClientDevice::create(kivo_client::DeviceBackend::native(std::move(connection).value()),
                                                  std::move(id));
  if (!kivo_client::capability::negotiate_capabilities(device).ok()) std::abort();
  ClientDeviceAccess access(device);

  std::string tmpl = (fs::temp_directory_path() / "kivo_flashlog_bench_XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  const fs::path dir = tmpl;
  std::uint64_t n = 0;
  for (auto _ : state) {
    auto r = export_flash_logs(access, dir, "T" + std::to_string(n++));
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      break;
    }
    state.PauseTiming();
    fs::remove(r->path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * ring.size()));
  fs::remove_all(dir);
}
BENCHMARK(BM_FlashLogExport)->Arg(64 * 1024)->Arg(1024 * 1024)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
