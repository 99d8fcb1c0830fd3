// Reads arbitrary input as a zip archive: the directory, then every entry
// (up to 64) both whole and as a stream in small pieces, each capped at
// 1 MiB. The two reads must agree, and no read may give more than cap + 1
// bytes. The first bytes also go through the writer as one entry, which
// must read back equal.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "kivo_formats/archive/zip_reader.hpp"
#include "kivo_formats/archive/zip_writer.hpp"

using namespace kivo_formats::archive;

namespace {

constexpr std::uint64_t kCap = 1 << 20;

void read_archive(std::span<const std::uint8_t> in) {
  auto zip = ZipReader::open_bytes(in, ZipReader::Limits{.max_entries = 4096});
  if (!zip) return;
  const std::size_t n = std::min<std::size_t>(zip->entries().size(), 64);
  for (std::size_t i = 0; i < n; ++i) {
    auto whole = zip->read_entry(i, kCap);
    if (whole && whole->size() > kCap) std::abort();
    auto stream = zip->open_entry(i, kCap);
    if (!stream) {
      if (whole) std::abort();
      continue;
    }
    std::vector<std::uint8_t> got, piece(4099);
    for (;;) {
      auto r = stream->read(piece);
      if (!r) {
        if (whole) std::abort();
        break;
      }
      if (*r == 0) {
        if (!whole || *whole != got) std::abort();
        break;
      }
      got.insert(got.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(*r));
      if (got.size() > kCap + 1) std::abort();
    }
  }
}

void write_back(std::span<const std::uint8_t> in) {
  if (in.size() < 2) return;
  const std::size_t name_len = std::min<std::size_t>(in[0] % 32, in.size() - 2);
  const std::string name(reinterpret_cast<const char*>(in.data() + 2), name_len);
  const auto data = in.subspan(2 + name_len);
  auto w = ZipWriter::in_memory();
  const ZipEntryOptions options{.method = (in[1] & 1) ? ZipMethod::Deflate : ZipMethod::Stored,
                                .level = 1 + in[1] % 9,
                                .large = (in[1] & 2) != 0};
  if (!w.add_entry(name, data, options)) return;  // an unsafe name
  if (!w.finish()) std::abort();
  const auto bytes = w.take_bytes();
  auto zip = ZipReader::open_bytes(bytes);
  if (!zip || zip->entries().size() != 1 || zip->entries()[0].name != name) std::abort();
  auto back = zip->read_entry(0, data.size());
  if (!back || !std::equal(back->begin(), back->end(), data.begin(), data.end())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  read_archive(in);
  write_back(in);
  return 0;
}
