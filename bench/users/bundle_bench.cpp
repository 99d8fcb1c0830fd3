// Export of a user-data bundle: two gloves, each with a contact model and a
// complete run of four bags of 10,000 frames (about 250 MB of bags in all),
// beside zlib's raw deflate alone (level 6, as the archive's entries) over
// the same bytes read from the same files. The export reads every file
// twice (checksum and contract check, then the copy into the archive), adds
// SHA-256 and CRC-32, and fsyncs the archive.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "kivo_sdk/home/home_env.hpp"
#include "kivo_sdk/home/layout.hpp"
#include "kivo_sdk/users/bundle/export.hpp"
#include "kivo_tactile_calibrator/calibration_bag.hpp"

namespace {

namespace fs = std::filesystem;
namespace tc = kivo_tactile_calibrator;
using namespace kivo_sdk;

constexpr std::uint32_t kFrames = 10'000;

tc::CalibrationBag make_bag(std::string pose, std::uint32_t seed) {
  tc::CalibrationBag b;
  b.pose = std::move(pose);
  b.hand_side = "left";
  b.recorded_at = "2026-12-19T07:00:00Z";
  b.frames = kFrames;
  b.t.resize(kFrames);
  b.qpos.resize(std::size_t{kFrames} * tc::kJoints);
  b.pressure.resize(std::size_t{kFrames} * tc::kTaxels);
  std::uint32_t x = seed;
  for (std::uint32_t i = 0; i < kFrames; ++i) b.t[i] = i * 0.01;
  for (auto& q : b.qpos) q = static_cast<double>((x = x * 1664525u + 1013904223u) >> 20) * 1e-4;
  // Sensor counts: mostly small values, as a lightly pressed glove gives.
  for (auto& p : b.pressure) p = static_cast<float>(((x = x * 1664525u + 1013904223u) >> 24) % 64) * 0.5f;
  return b;
}

// The SDK home of the benchmark, built once.
struct Fixture {
  fs::path root;
  std::unique_ptr<ScopedHomeEnv> home;
  std::vector<fs::path> files;  // every file the export packs
  std::uint64_t bytes = 0;

  Fixture() {
    char templ[] = "/tmp/kivo_bundle_bench_XXXXXX";
    root = ::mkdtemp(templ);
    home = std::make_unique<ScopedHomeEnv>(root.string());
    const char* poses[] = {"fist", "open", "pinch", "flat"};
    std::uint32_t seed = 1;
    for (const char* sn : {"GL-1", "GL-2"}) {
      const auto model = user_contact_model_files("", sn).value();
      fs::create_directories(model.dir);
      for (const char* name : {"contact.safetensors", "contact.npz", "contact.json"}) {
        std::ofstream(model.dir / name) << std::string(64 * 1024, 'm');
        files.push_back(model.dir / name);
      }
      const fs::path run = user_calibration_data_dir("", sn).value() / "run_1";
      for (int step = 1; step <= 4; ++step) {
        const fs::path bag = run / ("step" + std::to_string(step) + "_" + poses[step - 1] + ".bag");
        if (!tc::write_calibration_bag(bag, make_bag(poses[step - 1], seed++)).ok()) std::abort();
        files.push_back(bag);
      }
    }
    for (const auto& f : files) bytes += fs::file_size(f);
  }
  ~Fixture() { fs::remove_all(root); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ExportTwoDevices(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path out = f.root / "out" / "user_data.zip";
  for (auto _ : state) {
    auto report = bundle::export_user_data("", out);
    if (!report.ok()) state.SkipWithError(report.error().to_string().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
  state.counters["archive_MB"] = static_cast<double>(fs::file_size(out)) / 1e6;
}
BENCHMARK(BM_ExportTwoDevices)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// Reference: the same files read in 1 MiB pieces and raw-deflated at level 6
// into a buffer that is thrown away.
void BM_ZlibDeflateSameBytes(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<unsigned char> in(1 << 20), out(1 << 20);
  for (auto _ : state) {
    std::uint64_t produced = 0;
    for (const auto& path : f.files) {
      z_stream z{};
      deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
      std::ifstream src(path, std::ios::binary);
      int flush = Z_NO_FLUSH;
      do {
        src.read(reinterpret_cast<char*>(in.data()), static_cast<std::streamsize>(in.size()));
        z.next_in = in.data();
        z.avail_in = static_cast<uInt>(src.gcount());
        flush = src.eof() ? Z_FINISH : Z_NO_FLUSH;
        do {
          z.next_out = out.data();
          z.avail_out = static_cast<uInt>(out.size());
          deflate(&z, flush);
          produced += out.size() - z.avail_out;
        } while (z.avail_out == 0);
      } while (flush != Z_FINISH);
      deflateEnd(&z);
    }
    benchmark::DoNotOptimize(produced);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}
BENCHMARK(BM_ZlibDeflateSameBytes)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
