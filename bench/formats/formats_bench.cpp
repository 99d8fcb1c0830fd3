// The formats library's codecs beside the library calls they wrap, on the
// same bytes: a 64 MiB deflated zip entry read back (inflate and CRC-32)
// against zlib's one-shot inflate and crc32, the entry written (deflate and
// CRC-32) against zlib's one-shot deflate and crc32, and SHA-256.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kivo_formats/archive/zip_reader.hpp"
#include "kivo_formats/archive/zip_writer.hpp"
#include "kivo_formats/digest/crc32.hpp"
#include "kivo_formats/digest/sha256.hpp"

namespace {

using namespace kivo_formats;

// Has to stay a multiple of 1 MiB, because the loops below cut the input into whole pieces of 1
// MiB and 64 KiB and a shorter last piece would make subspan run past the end. It also has to fit
// zlib's 32-bit uInt.
constexpr std::size_t kSize = 64u << 20;
// Used for both the zip writer and plain zlib, so that the two compress with the same effort.
constexpr int kLevel = 6;

// Sensor-like data: slowly varying little-endian floats with some noise,
// which deflates to roughly a third.
const std::vector<std::uint8_t>& input() {
  // Built on the first call and kept; the benchmarks fetch it before their loops, so the cost
  // isn't timed.
  static const std::vector<std::uint8_t> data = [] {
    std::vector<std::uint8_t> v(kSize);
    std::uint32_t noise = 12345;
    for (std::size_t i = 0; i < kSize / 4; ++i) {
      noise = noise * 1664525u + 1013904223u;
      // The top three bits of the generator add 0 to 7 to a sine rounded to whole numbers from
      // -500 to 500, so the values are whole numbers from -500 to 507.
      const float f = std::round(std::sin(static_cast<double>(i) * 1e-3) * 500.0f) + static_cast<float>(noise >> 29);
      std::memcpy(&v[i * 4], &f, 4);
    }
    return v;
  }();
  return data;
}

// `raw` points into the buffer of `archive`. Moving the struct keeps that buffer and the span
// valid, but a copy's span would still point into the original.
struct Deflated {
  std::vector<std::uint8_t> archive;  // one entry "data.bin"
  std::span<const std::uint8_t> raw;  // its raw deflate stream
};

const Deflated& deflated() {
  static const Deflated d = [] {
    Deflated out;
    auto w = archive::ZipWriter::in_memory();
    (void)w.add_entry("data.bin", input(), {.level = kLevel});
    (void)w.finish();
    out.archive = w.take_bytes();
    auto zip = archive::ZipReader::open_bytes(out.archive);
    const auto& e = zip->entries()[0];
    // A zip entry's data follows a local header of 30 fixed bytes and the name, here at 30 + 8 =
    // 38. This holds as long as the writer puts no extra field after the name.
    out.raw = std::span(out.archive).subspan(30 + e.name.size(), e.compressed_size);
    return out;
  }();
  return d;
}

void BM_ZipEntryInflateCrc(benchmark::State& state) {
  const auto& d = deflated();
  // With this 1 MiB buffer an entry takes at least 64 reads, plus the one that returns 0.
  std::vector<std::uint8_t> buf(1u << 20);
  for (auto _ : state) {
    auto zip = archive::ZipReader::open_bytes(d.archive);
    auto entry = zip->open_entry(0, kSize);
    std::size_t total = 0;
    for (;;) {
      auto n = entry->read(buf);
      if (!n || *n == 0) break;
      total += *n;
    }
    // The loop above ends in the same way on an error and at the end of the entry; the total tells
    // the two apart.
    if (total != kSize) state.SkipWithError("short read");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

// The entry comes back as a new buffer each time, so the zlib run to compare with is the one with
// `fresh` set.
void BM_ZipReadEntryWhole(benchmark::State& state) {
  const auto& d = deflated();
  for (auto _ : state) {
    auto zip = archive::ZipReader::open_bytes(d.archive);
    auto bytes = zip->read_entry(0, kSize);
    if (!bytes || bytes->size() != kSize) state.SkipWithError("short read");
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

// `fresh`: the output buffer is allocated in every iteration, as a caller
// that takes the entry as a new vector has it.
void BM_ZlibOneShotInflateCrc(benchmark::State& state) {
  const auto& d = deflated();
  const bool fresh = state.range(0) != 0;
  std::vector<std::uint8_t> out(kSize);
  for (auto _ : state) {
    // Times the allocation and the zero fill of 64 MiB as well. The new vector exists before the
    // old one is released, so both are held for a moment.
    if (fresh) out = std::vector<std::uint8_t>(kSize);
    z_stream z{};
    // Negative window bits select a raw deflate stream without zlib header and checksum, which is
    // how a zip entry stores it.
    inflateInit2(&z, -MAX_WBITS);
    z.next_in = const_cast<Bytef*>(d.raw.data());
    z.avail_in = static_cast<uInt>(d.raw.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    // The output has room for the whole entry, so a single call with Z_FINISH must reach the end
    // of the stream; any other result is a failure.
    if (inflate(&z, Z_FINISH) != Z_STREAM_END) state.SkipWithError("inflate");
    inflateEnd(&z);
    benchmark::DoNotOptimize(crc32(0, out.data(), static_cast<uInt>(out.size())));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_ZipEntryDeflateCrc(benchmark::State& state) {
  const auto& in = input();
  for (auto _ : state) {
    auto w = archive::ZipWriter::in_memory();
    (void)w.begin_entry("data.bin", {.level = kLevel});
    for (std::size_t at = 0; at < kSize; at += 1u << 20) (void)w.write(std::span(in).subspan(at, 1u << 20));
    (void)w.finish_entry();
    (void)w.finish();
    benchmark::DoNotOptimize(w.take_bytes());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_ZlibOneShotDeflateCrc(benchmark::State& state) {
  const auto& in = input();
  for (auto _ : state) {
    z_stream z{};
    deflateInit2(&z, kLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound depends on the parameters set by deflateInit2, so it comes after it. A buffer
    // of that size lets one Z_FINISH call complete.
    std::vector<std::uint8_t> out(deflateBound(&z, kSize));
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) state.SkipWithError("deflate");
    deflateEnd(&z);
    // The checksum is taken over the uncompressed input, as a zip entry records it.
    benchmark::DoNotOptimize(crc32(0, in.data(), static_cast<uInt>(in.size())));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_Sha256OneShot(benchmark::State& state) {
  const auto& in = input();
  for (auto _ : state) benchmark::DoNotOptimize(digest::sha256(in));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_Sha256Streaming64KiB(benchmark::State& state) {
  const auto& in = input();
  digest::Sha256 h;
  for (auto _ : state) {
    // 1024 updates of 64 KiB make up one digest of the same 64 MiB that the one-shot run hashes.
    for (std::size_t at = 0; at < kSize; at += 1u << 16) h.update(std::span(in).subspan(at, 1u << 16));
    benchmark::DoNotOptimize(h.finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

}  // namespace

BENCHMARK(BM_ZipEntryInflateCrc)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_ZipReadEntryWhole)->Unit(benchmark::kMillisecond)->Iterations(8);
// Arg(0) reuses one output buffer, Arg(1) allocates it anew in each iteration.
BENCHMARK(BM_ZlibOneShotInflateCrc)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_ZipEntryDeflateCrc)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ZlibOneShotDeflateCrc)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Sha256OneShot)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_Sha256Streaming64KiB)->Unit(benchmark::kMillisecond)->Iterations(8);
