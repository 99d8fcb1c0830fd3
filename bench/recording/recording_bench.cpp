// Writing a recording: messages/s and MB/s of message bytes through the MCAP
// writer (LZ4, Zstandard, stored chunks of 4 MiB, the recording default,
// closed after kChunkAgeLimit at the latest as a recording's) for
// ImuData and TactileFrame JSON, beside the two things it is made of:
// write(2) of the same message bytes to the same directory, and the
// compressor alone (LZ4 frame, Zstandard at its default level) on the same
// 4 MiB chunks.
//
// KIVO_BENCH_DIR names the directory (default: the system's temporary one).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <lz4frame.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "kivo_mcap/writer.hpp"
#include "kivo_recording/encoder/mcap_encoder.hpp"
#include "recording_messages.hpp"

namespace {

using namespace kivo_bench_recording;

// Keeps what is written in memory.
class MemorySink final : public kivo_mcap::ByteSink {
 public:
  explicit MemorySink(std::vector<std::uint8_t>* out) : out_(out) {}
  kivo::Result<kivo::Unit, kivo_mcap::McapError> write(std::span<const std::uint8_t> b) override {
    out_->insert(out_->end(), b.begin(), b.end());
    return kivo::Unit{};
  }
  kivo::Result<kivo::Unit, kivo_mcap::McapError> flush() override { return kivo::Unit{}; }

 private:
  std::vector<std::uint8_t>* out_;
};

// One recording of all the messages of a kind; false when a call failed.
bool write_recording(std::unique_ptr<kivo_mcap::ByteSink> sink, kivo_mcap::Compression compression,
                     const std::vector<std::string>& m) {
  kivo_mcap::WriterOptions options;
  options.compression = compression;
  options.chunk_size = kChunkSize;
  options.chunk_age_limit = kivo_recording::kChunkAgeLimit;  // as a recording's writer
  auto w = kivo_mcap::Writer::create(std::move(sink), std::move(options));
  if (!w.ok()) return false;
  const std::string schema = R"({"type":"object"})";
  const auto sid = (*w)->add_schema("/dev/topic", "jsonschema",
                                    {reinterpret_cast<const std::uint8_t*>(schema.data()), schema.size()});
  const auto cid = (*w)->add_channel(*sid, "/dev/topic", "json", {});
  std::uint32_t seq = 0;
  for (const auto& s : m) {
    const kivo_mcap::Message msg{*cid,
                                 seq,
                                 1'000'000'000ull + seq * 1000ull,
                                 1'000'000'000ull + seq * 1000ull,
                                 {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}};
    ++seq;
    if (!(*w)->write_message(msg).ok()) return false;
  }
  return (*w)->finish().ok();
}

// The uncompressed file of a kind, and the records of each of its chunks:
// what the writer hands the compressor.
struct Stored {
  std::vector<std::uint8_t> file;
  std::vector<std::span<const std::uint8_t>> chunks;
};

std::uint64_t le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

const Stored& stored(int kind) {
  static Stored s[2];
  Stored& st = s[kind];
  if (!st.file.empty()) return st;
  write_recording(std::make_unique<MemorySink>(&st.file), kivo_mcap::Compression::None, messages(kind));
  // Top-level records after the magic: opcode, u64 length, content. A
  // chunk's content: 3 x u64, u32 CRC, compression (u32 length, empty), u64
  // records length, the records.
  for (std::size_t at = 8; at + 9 <= st.file.size() - 8;) {
    const std::uint8_t op = st.file[at];
    const std::uint64_t len = le64(&st.file[at + 1]);
    if (op == 0x06) {
      const std::uint8_t* c = &st.file[at + 9];
      const std::uint64_t n = le64(c + 8 + 8 + 8 + 4 + 4);
      st.chunks.emplace_back(c + 8 + 8 + 8 + 4 + 4 + 8, n);
    }
    at += 9 + len;
  }
  return st;
}

// One recording of all messages per iteration, finished, into the sink that
// `open_sink` gives (none: the run stops with an error).
template <class OpenSink>
void writer_bench(benchmark::State& state, OpenSink&& open_sink) {
  const auto compression = static_cast<kivo_mcap::Compression>(state.range(0));
  const int kind = static_cast<int>(state.range(1));
  const auto& m = messages(kind);
  for (auto _ : state) {
    std::unique_ptr<kivo_mcap::ByteSink> sink = open_sink();
    if (!sink || !write_recording(std::move(sink), compression, m)) {
      state.SkipWithError("write failed");
      return;
    }
  }
  state.SetLabel(
      std::string(kind_name(kind)) + " " +
      std::string(compression == kivo_mcap::Compression::None ? "none" : kivo_mcap::compression_name(compression)));
  report(state, m.size(), bytes_of(m));
}

// Every compression, for both message kinds.
void writer_args(benchmark::internal::Benchmark* b) {
  b->ArgsProduct({{static_cast<int>(kivo_mcap::Compression::Lz4), static_cast<int>(kivo_mcap::Compression::Zstd),
                   static_cast<int>(kivo_mcap::Compression::None)},
                  {0, 1}})
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

// The MCAP writer over a file, closed after each recording.
void BM_McapWrite(benchmark::State& state) {
  const fs::path path = bench_dir() / "bench.mcap";
  writer_bench(state, [&]() -> std::unique_ptr<kivo_mcap::ByteSink> {
    auto sink = kivo_mcap::FileSink::create(path);
    if (!sink.ok()) return nullptr;
    return std::move(sink).value();
  });
}
BENCHMARK(BM_McapWrite)->Apply(writer_args);

// A sink that takes the bytes and keeps none of them.
class DiscardSink final : public kivo_mcap::ByteSink {
 public:
  kivo::Result<kivo::Unit, kivo_mcap::McapError> write(std::span<const std::uint8_t>) override { return kivo::Unit{}; }
  kivo::Result<kivo::Unit, kivo_mcap::McapError> flush() override { return kivo::Unit{}; }
};

// The writer alone, without a file: the same recordings into a sink that
// discards them (the caller's copy, the checksums and the compressor on the
// writer's threads, and nothing of the file system).
void BM_McapWriteDiscarded(benchmark::State& state) {
  writer_bench(state, [] { return std::make_unique<DiscardSink>(); });
}
BENCHMARK(BM_McapWriteDiscarded)->Apply(writer_args);

// write(2) of the uncompressed recording's bytes in 4 MiB pieces to a file
// in the same directory, then closed.
void BM_WriteSyscall(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const auto& file = stored(kind).file;
  const fs::path path = bench_dir() / "bench.raw";
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    for (std::size_t off = 0; off < file.size();) {
      const ssize_t n = ::write(fd, file.data() + off, std::min<std::size_t>(kChunkSize, file.size() - off));
      if (n <= 0) {
        state.SkipWithError("write failed");
        break;
      }
      off += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  state.SetLabel(kind_name(kind));
  report(state, messages(kind).size(), bytes_of(messages(kind)));
}
BENCHMARK(BM_WriteSyscall)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The compressor alone on the writer's chunks of the same recording (LZ4
// frame, Zstandard at its default level, contexts kept).
void BM_Compressor(benchmark::State& state) {
  const auto compression = static_cast<kivo_mcap::Compression>(state.range(0));
  const int kind = static_cast<int>(state.range(1));
  const auto& chunks = stored(kind).chunks;
  std::vector<char> out(LZ4F_compressFrameBound(kChunkSize * 2, nullptr) + ZSTD_compressBound(kChunkSize * 2));
  ZSTD_CCtx* zctx = ZSTD_createCCtx();
  std::size_t in = 0, compressed = 0;
  for (auto _ : state) {
    in = compressed = 0;
    for (const auto& c : chunks) {
      in += c.size();
      compressed += compression == kivo_mcap::Compression::Lz4
                        ? LZ4F_compressFrame(out.data(), out.size(), c.data(), c.size(), nullptr)
                        : ZSTD_compressCCtx(zctx, out.data(), out.size(), c.data(), c.size(), ZSTD_CLEVEL_DEFAULT);
    }
    benchmark::DoNotOptimize(compressed);
  }
  ZSTD_freeCCtx(zctx);
  state.SetLabel(std::string(kind_name(kind)) + " " + std::string(kivo_mcap::compression_name(compression)) +
                 " ratio " + std::to_string(static_cast<double>(in) / static_cast<double>(compressed)));
  report(state, messages(kind).size(), bytes_of(messages(kind)));
}
BENCHMARK(BM_Compressor)
    ->ArgsProduct({{static_cast<int>(kivo_mcap::Compression::Lz4), static_cast<int>(kivo_mcap::Compression::Zstd)},
                   {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
