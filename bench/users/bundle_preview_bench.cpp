// Preview and import of a user-data bundle of about 256 MB (two gloves, each
// with a complete run of four bags of 10,000 frames), beside zlib's raw inflate of
// every entry's data with SHA-256 over the inflated bytes, read from the
// same archive. The preview also writes every entry into its staging
// directory, checks each entry's CRC-32, reads the bags back and decodes
// them for the contract check.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <vector>

#include "bundle_home.hpp"
#include "kivo_formats/archive/zip_reader.hpp"
#include "kivo_formats/digest/sha256.hpp"
#include "kivo_sdk/bundle/export.hpp"
#include "kivo_sdk/bundle/import.hpp"
#include "kivo_sdk/bundle/preview.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kivo_sdk;

// A bundle exported once from a home of its own.
struct Fixture {
  kivo_bench::users::BundleHome home{"kivo_preview_bench", kivo_bench::users::WithContactModel::No};
  fs::path bundle = home.root / "user_data.zip";
  std::uint64_t bytes = 0;  // inflated

  Fixture() {
    if (!bundle::export_user_data("", bundle).ok()) std::abort();
    auto zip = kivo_formats::archive::ZipReader::open(bundle).value();
    for (const auto& e : zip.entries()) bytes += e.uncompressed_size;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_PreviewBundle(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto preview = bundle::preview_user_data(f.bundle);
    if (!preview.ok()) state.SkipWithError(preview.error().to_string().c_str());
    benchmark::DoNotOptimize(preview);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
  state.counters["inflated_MB"] = static_cast<double>(f.bytes) / 1e6;
}
BENCHMARK(BM_PreviewBundle)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The import of the same bundle into the home it came from: the preview's
// work, then every bag copied into its run's partial directory and flushed to
// stable storage, and each run swapped in for the one of the same name.
void BM_ImportBundle(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto report = bundle::import_user_data(f.bundle);
    if (!report.ok()) state.SkipWithError(report.error().to_string().c_str());
    benchmark::DoNotOptimize(report);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}
BENCHMARK(BM_ImportBundle)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Reference: each entry's deflated data read in 1 MiB pieces, raw-inflated,
// and the output hashed.
void BM_InflateAndSha256SameBytes(benchmark::State& state) {
  Fixture& f = fixture();
  auto zip = kivo_formats::archive::ZipReader::open(f.bundle).value();
  const int fd = ::open(f.bundle.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<unsigned char> in(1 << 20), out(1 << 20);
  for (auto _ : state) {
    for (const auto& e : zip.entries()) {
      unsigned char local[30];
      if (::pread(fd, local, sizeof local, static_cast<off_t>(e.local_header_offset)) != 30) std::abort();
      const std::uint64_t data_at =
          e.local_header_offset + 30 + (local[26] | (local[27] << 8)) + (local[28] | (local[29] << 8));
      kivo_formats::digest::Sha256 sha;
      z_stream z{};
      inflateInit2(&z, -15);
      std::uint64_t left = e.compressed_size, at = data_at;
      int rc = Z_OK;
      while (rc != Z_STREAM_END) {
        if (z.avail_in == 0 && left > 0) {
          const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, in.size()));
          if (::pread(fd, in.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) std::abort();
          at += n;
          left -= n;
          z.next_in = in.data();
          z.avail_in = static_cast<uInt>(n);
        }
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) std::abort();
        sha.update({out.data(), out.size() - z.avail_out});
      }
      inflateEnd(&z);
      benchmark::DoNotOptimize(sha.finish());
    }
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}
BENCHMARK(BM_InflateAndSha256SameBytes)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
