// Export of a user-data bundle: two gloves, each with a contact model and a
// complete run of four bags of 10,000 frames (about 250 MB of bags in all),
// beside zlib's raw deflate alone (level 6, as the archive's entries) over
// the same bytes read from the same files. The export reads every file
// twice (checksum and contract check, then the copy into the archive), adds
// SHA-256 and CRC-32, and fsyncs the archive.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "bundle_home.hpp"
#include "kivo_sdk/bundle/export.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kivo_sdk;

// The SDK home of the benchmark, built once.
struct Fixture {
  kivo_bench::users::BundleHome home{"kivo_bundle_bench", kivo_bench::users::WithContactModel::Yes};
  fs::path root = home.root;
  std::uint64_t bytes = 0;

  Fixture() {
    for (const auto& f : home.files) bytes += fs::file_size(f);
  }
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
    for (const auto& path : f.home.files) {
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
