// Feeds arbitrary bytes to the link decoder as a TCP stream arrives: the first
// byte picks the size of the reads, the rest is the stream. Every frame body
// that decodes must fit the sending limits and encode to the very same bytes;
// its key expressions go through the key-expression checks. The whole input is
// also decoded as a scouting datagram, with the same round-trip rule.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>
#include <vector>

#include "kivo_zenoh/key_expr.hpp"
#include "wire.hpp"

namespace wire = kivo::zenoh::detail::wire;

namespace {

void check_keys(const wire::Message& m) {
  std::visit(
      [](const auto& v) {
        if constexpr (requires { v.key; }) (void)kivo::zenoh::KeyExpr::make(v.key);
      },
      m);
}

void check_frame(std::span<const std::uint8_t> body) {
  auto m = wire::decode(body);
  if (!m.ok()) return;
  if (!wire::fits(m.value())) std::abort();
  std::vector<std::uint8_t> again;
  wire::append_frame(m.value(), again);
  if (again.size() != body.size() + 4 || !std::equal(body.begin(), body.end(), again.begin() + 4)) std::abort();
  check_keys(m.value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t read_size = 1 + data[0] % 97;
  std::span<const std::uint8_t> stream(data + 1, size - 1);
  wire::FrameReader reader;
  for (std::size_t at = 0; at < stream.size(); at += read_size) {
    reader.feed(stream.subspan(at, std::min(read_size, stream.size() - at)));
    std::span<const std::uint8_t> body;
    wire::FrameReader::Status status;
    while ((status = reader.next(body)) == wire::FrameReader::Status::Frame) check_frame(body);
    if (status == wire::FrameReader::Status::Invalid) break;
  }

  auto d = wire::decode_datagram({data, size});
  if (d.ok()) {
    if (!wire::fits(d.value())) std::abort();
    auto bytes = wire::encode_datagram(d.value());
    if (bytes.size() != size || !std::equal(bytes.begin(), bytes.end(), data)) std::abort();
  }
  return 0;
}
