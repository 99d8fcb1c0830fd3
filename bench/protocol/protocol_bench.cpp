// Native protocol: full-frame decode with CRC check, CRC-16 throughput, frame
// encode, and body encode/decode of the requests and pages.
#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <vector>

#include "kivo_core/protocol/bodies.hpp"
#include "kivo_core/protocol/frame.hpp"

namespace {

using namespace kivo_core::proto;
using kivo_core::ResourceInfo;
using kivo_core::ResourcePriority;
using Bytes = std::vector<std::uint8_t>;

// Repeatable test bytes: byte i is (i * 131 + 7) mod 256, so 7, 138, 13 and so on. As 131 is odd,
// each run of 256 bytes holds every value once.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return b;
}

WireFrame full_frame() {
  WireFrame f(WireHeader::make(msg::kStreamData, 0x1234, 42, 3));
  (void)f.set_payload(pattern(kMaxPayloadLen));
  return f;
}

// Encodes into a buffer of the maximum size and copies out just the n bytes written, so the
// decoders get exactly one frame with no trailing zeros.
Bytes full_frame_bytes() {
  std::array<std::uint8_t, kMaxFrameLen> buf{};
  WireFrame f = full_frame();
  const std::size_t n = f.encode(buf).value();
  return Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
}

// 1500-byte frame (1480-byte payload): header, length and CRC checks, payload copy.
void BM_FrameDecode1500(benchmark::State& state) {
  const Bytes wire = full_frame_bytes();
  for (auto _ : state) {
    auto f = WireFrame::decode(wire);
    benchmark::DoNotOptimize(f);
  }
  state.SetItemsProcessed(state.iterations());
  // The rate counts the whole frame, header included, not the payload alone.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(wire.size()));
}
BENCHMARK(BM_FrameDecode1500);

// The same into a frame the caller keeps (no result copy).
void BM_FrameDecodeInto1500(benchmark::State& state) {
  const Bytes wire = full_frame_bytes();
  // The frame lives outside the loop and is overwritten on each pass. Both it and the result go to
  // DoNotOptimize, so the compiler can't drop the payload copy as unused.
  WireFrame f;
  for (auto _ : state) {
    auto r = f.decode_into(wire);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(f);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(wire.size()));
}
BENCHMARK(BM_FrameDecodeInto1500);

void BM_FrameEncode1500(benchmark::State& state) {
  WireFrame f = full_frame();
  std::array<std::uint8_t, kMaxFrameLen> out{};
  for (auto _ : state) {
    auto n = f.encode(out);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  // Counts the maximum frame length instead of the returned n, which holds only as long as
  // full_frame() fills the payload to kMaxPayloadLen.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kMaxFrameLen));
}
BENCHMARK(BM_FrameEncode1500);

// frame_crc16 over a frame of N bytes; bytes/s gives the cost per byte.
void BM_FrameCrc16(benchmark::State& state) {
  // The benchmark argument is the length N; the data is filled once, outside the timing.
  const Bytes data = pattern(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto crc = frame_crc16(data);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// The short lengths show the fixed cost of a call, which the 1500-byte run spreads over many
// bytes.
BENCHMARK(BM_FrameCrc16)->Arg(22)->Arg(64)->Arg(256)->Arg(1500);

// For comparison: the one-table, byte-at-a-time loop.
void BM_Crc16OneBytePerStep(benchmark::State& state) {
  // Built once, on the first call, and before the timed loop, so the table's cost is not in the
  // result.
  static const auto table = [] {
    std::array<std::uint16_t, 256> t{};
    for (unsigned b = 0; b < 256; ++b) {
      auto c = static_cast<std::uint16_t>(b << 8);
      // Shifts the byte out bit by bit, highest first, and folds in 0x1021 whenever a set bit
      // leaves the top. For b = 1, c starts at 0x0100, seven shifts give 0x8000, and the eighth
      // gives 0x1021, so t[1] is 0x1021.
      for (int i = 0; i < 8; ++i) c = static_cast<std::uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
      t[b] = c;
    }
    return t;
  }();
  const Bytes data = pattern(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::uint16_t crc = 0xFFFF;
    // The CRC's high byte and the data byte choose the entry, so the index stays within 0 to 255.
    // With the first pattern byte, 7, it is 0xFF ^ 0x07 = 0xF8. The cast drops the bits shifted
    // past 16.
    for (auto b : data) crc = static_cast<std::uint16_t>((crc << 8) ^ table[(crc >> 8) ^ b]);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc16OneBytePerStep)->Arg(1500);

// The body is built by the caller, outside the timing. The bytes are summed from each returned
// length, so the rate follows the encoded size and not the buffer's.
template <class T>
void encode_bench(benchmark::State& state, const T& body) {
  std::array<std::uint8_t, kMaxFrameLen> out{};
  std::int64_t bytes = 0;
  for (auto _ : state) {
    auto n = encode_body(body, out);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(out);
    bytes += static_cast<std::int64_t>(n.value());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
}

// Encodes the body once, untimed, then decodes those n bytes again and again as the same type T.
// The decoded value is created and destroyed in each iteration, so the cost of any containers it
// owns is included.
template <class T>
void decode_bench(benchmark::State& state, const T& body) {
  std::array<std::uint8_t, kMaxFrameLen> buf{};
  const std::size_t n = encode_body(body, buf).value();
  const std::span<const std::uint8_t> bytes(buf.data(), n);
  for (auto _ : state) {
    auto v = decode_body<T>(bytes);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(n));
}

NodeTypeRespBody node_type_page() {
  NodeTypeRespBody page{1, 1, 0, {}};
  for (std::uint8_t t = 0; t < 4; ++t) {
    NodeTypeInfo info{t, {}};
    for (std::uint16_t r = 0; r < 8; ++r) {
      // Ids run on across the types, 0 to 31: t = 2 and r = 3 give 19. The paths restart at path_0
      // for each type.
      info.resources.push_back(ResourceInfo::make(static_cast<std::uint16_t>(t * 8 + r),
                                                  "resource/path_" + std::to_string(r), 0x05, 0x130,
                                                  ResourcePriority::Normal));
    }
    page.node_types.push_back(std::move(info));
  }
  return page;
}

// Sixteen nodes with ids 0 to 15, their names ending in the same number.
NodeListRespBody node_list_page() {
  NodeListRespBody page{1, 1, 0, {}};
  for (std::uint16_t i = 0; i < 16; ++i) {
    (void)page.nodes.push_back(NodeInfo::make(i, 2, "hand/finger_" + std::to_string(i)));
  }
  return page;
}

// The fixed bodies are shared, so where a type has both an encode and a decode run, both handle
// the same values.
const SubReqBody kSub{1, 300, 5, 100};
const HelloRespBody kHello{0xDEADBEEF, 1000, 3, 0};
const FragmentedStreamDataHeader kFragment{7, 1700000000123456ull, 3000, 2048, 2, 3};

// BENCHMARK needs functions that take only the state, so each body gets a thin wrapper. The pages
// are temporaries, built before the timed loop and alive until the helper returns.
void BM_EncodeSubReq(benchmark::State& s) { encode_bench(s, kSub); }
void BM_DecodeSubReq(benchmark::State& s) { decode_bench(s, kSub); }
void BM_DecodeHelloResp(benchmark::State& s) { decode_bench(s, kHello); }
void BM_EncodeFragmentHeader(benchmark::State& s) { encode_bench(s, kFragment); }
void BM_DecodeFragmentHeader(benchmark::State& s) { decode_bench(s, kFragment); }
void BM_EncodeNodeTypePage(benchmark::State& s) { encode_bench(s, node_type_page()); }
void BM_DecodeNodeTypePage(benchmark::State& s) { decode_bench(s, node_type_page()); }
void BM_EncodeNodeListPage(benchmark::State& s) { encode_bench(s, node_list_page()); }
void BM_DecodeNodeListPage(benchmark::State& s) { decode_bench(s, node_list_page()); }
BENCHMARK(BM_EncodeSubReq);
BENCHMARK(BM_DecodeSubReq);
BENCHMARK(BM_DecodeHelloResp);
BENCHMARK(BM_EncodeFragmentHeader);
BENCHMARK(BM_DecodeFragmentHeader);
BENCHMARK(BM_EncodeNodeTypePage);
BENCHMARK(BM_DecodeNodeTypePage);
BENCHMARK(BM_EncodeNodeListPage);
BENCHMARK(BM_DecodeNodeListPage);

}  // namespace
