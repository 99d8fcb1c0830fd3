// Reading one entry: the local header's check against the directory, then
// the stream that decompresses, counts and checks.
#include <algorithm>
#include <limits>

#include "kivo_formats/archive/zip_reader.hpp"
#include "kivo_formats/digest/crc32.hpp"
#include "zip_decoders.hpp"
#include "zip_records.hpp"

namespace kivo_formats::archive {

namespace {

// Most compressed bytes fetched from the source at once; open_entry sizes the buffer from it.
constexpr std::size_t kInputChunk = 256 * 1024;

// Local header fields that must agree with the directory: name and method
// always, CRC-32 and sizes unless a data descriptor follows the data. The
// local sizes may sit in a ZIP64 extra field of their own.
ZipResult<std::uint64_t> check_local_header(const ZipSource& src, const ZipEntry& e) {
  const std::uint64_t size = src.size();
  // The offset is compared with the size first, so the subtraction cannot wrap below zero. The
  // same pattern guards the later range checks.
  if (e.local_header_offset > size || size - e.local_header_offset < records::kLocalSize) {
    return kivo::err(ZipError::DataOutsideFile{fmt::format("local header of entry {}", e.name)});
  }
  std::uint8_t h[records::kLocalSize];
  if (auto r = src.read_at(e.local_header_offset, h); !r) return kivo::err(std::move(r).error());
  if (records::le32(h) != records::kLocalSig) {
    return kivo::err(ZipError::HeaderMismatch{e.name, "signature"});
  }
  // Both lengths are 16-bit, so their sum is at most 131,070 and neither the additions nor the
  // allocation below can get out of hand.
  const std::uint64_t nlen = records::le16(h + 26), xlen = records::le16(h + 28);
  const std::uint64_t var_at = e.local_header_offset + records::kLocalSize;
  if (size - var_at < nlen + xlen) {
    return kivo::err(ZipError::DataOutsideFile{fmt::format("local header of entry {}", e.name)});
  }
  std::vector<std::uint8_t> var(static_cast<std::size_t>(nlen + xlen));
  if (auto r = src.read_at(var_at, var); !r) return kivo::err(std::move(r).error());
  if (std::string_view(reinterpret_cast<const char*>(var.data()), nlen) != e.name) {
    return kivo::err(ZipError::HeaderMismatch{e.name, "name"});
  }
  if (records::le16(h + 8) != e.method) return kivo::err(ZipError::HeaderMismatch{e.name, "method"});
  // Just the encryption bit is compared; other flag bits may differ between the two headers.
  if ((records::le16(h + 6) & records::kFlagEncrypted) != (e.flags & records::kFlagEncrypted)) {
    return kivo::err(ZipError::HeaderMismatch{e.name, "encryption flag"});
  }
  // The directory's flag decides. When a descriptor follows, the local CRC-32 and sizes go
  // unchecked here, and read() still holds the data to the directory's values.
  if ((e.flags & records::kFlagDataDescriptor) == 0) {
    if (records::le32(h + 14) != e.crc32) return kivo::err(ZipError::HeaderMismatch{e.name, "CRC-32"});
    std::uint64_t usize = records::le32(h + 22), csize = records::le32(h + 18);
    // The local ZIP64 field holds both sizes when either is marked.
    const std::span<const std::uint8_t> extra(var.data() + nlen, xlen);
    if (usize == records::kMax32 || csize == records::kMax32) {
      usize = csize = records::kMax32;
      std::uint64_t* fields[] = {&usize, &csize};
      std::size_t i = 0;
      bool found = false;
      // Each extra record is a 4-byte id and length followed by its payload, so one with 5 payload
      // bytes moves `i` by 9. A record running past the end stops the search.
      while (i + 4 <= extra.size()) {
        const std::uint16_t id = records::le16(&extra[i]), len = records::le16(&extra[i + 2]);
        if (i + 4 + len > extra.size()) break;
        // Fewer than 16 bytes cannot hold both sizes, so a shorter field is passed over.
        if (id == records::kZip64ExtraId && len >= 16) {
          *fields[0] = records::le64(&extra[i + 4]);
          *fields[1] = records::le64(&extra[i + 12]);
          found = true;
          break;
        }
        i += 4 + len;
      }
      if (!found) return kivo::err(ZipError::HeaderMismatch{e.name, "sizes"});
    }
    if (usize != e.uncompressed_size || csize != e.compressed_size) {
      return kivo::err(ZipError::HeaderMismatch{e.name, "sizes"});
    }
  }
  const std::uint64_t data_at = var_at + nlen + xlen;
  // Cannot wrap: the name and extra field were already shown to end inside the source.
  if (e.compressed_size > size - data_at) {
    return kivo::err(ZipError::DataOutsideFile{fmt::format("data of entry {}", e.name)});
  }
  return data_at;
}

}  // namespace

// Held behind a unique_ptr, so `input`, which points into `buffer`, stays valid when the reader
// object is moved.
struct ZipEntryReader::State {
  // Shared ownership lets an entry reader outlive the ZipReader that opened it.
  std::shared_ptr<const ZipSource> source;
  std::string name;
  std::uint32_t declared_crc = 0;
  std::uint64_t declared_size = 0;
  std::uint64_t next_input = 0;  // file offset of the next compressed byte
  std::uint64_t input_left = 0;  // compressed bytes not yet read
  std::uint64_t cap = 0;
  std::unique_ptr<detail::Decoder> decoder;
  std::vector<std::uint8_t> buffer;
  // The part of `buffer` the decoder has not consumed yet; it carries over from one read() to the
  // next.
  std::span<const std::uint8_t> input;
  std::uint32_t crc = 0;
  std::uint64_t produced = 0;
  bool ended = false;
};

ZipEntryReader::ZipEntryReader(std::unique_ptr<State> s) : s_(std::move(s)) {}
// Moves and destruction are defaulted here because unique_ptr needs the complete State to delete
// it. A moved-from reader has no state and must not be read.
ZipEntryReader::ZipEntryReader(ZipEntryReader&&) noexcept = default;
ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&&) noexcept = default;
ZipEntryReader::~ZipEntryReader() = default;

std::uint64_t ZipEntryReader::produced() const noexcept { return s_->produced; }

// Returns as soon as a decoder pass yields output, so short counts are normal, and 0 for a
// non-empty `out` means the end. Size and CRC-32 are settled in the call that meets the end of the
// stream; bytes from earlier calls are unverified until then.
ZipResult<std::size_t> ZipEntryReader::read(std::span<std::uint8_t> out) {
  State& s = *s_;
  // Tested before `ended`, so an entry that finishes one byte over the cap still fails. With cap
  // 10 and 11 bytes of data, one call may deliver the 11th byte and the next reports
  // EntryTooLarge.
  if (s.produced > s.cap) return kivo::err(ZipError::EntryTooLarge{s.name, s.cap});
  if (s.ended || out.empty()) return std::size_t{0};
  // Never more than cap + 1 bytes in all.
  const std::uint64_t allowed = s.cap - s.produced + 1;
  if (out.size() > allowed) out = out.first(static_cast<std::size_t>(allowed));

  std::span<std::uint8_t> room = out;
  for (;;) {
    // Refills only after the decoder has used up the previous chunk. With no input left it still
    // runs, since it may hold output it had no room for.
    if (s.input.empty() && s.input_left > 0) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(s.input_left, s.buffer.size()));
      if (auto r = s.source->read_at(s.next_input, std::span(s.buffer).first(n)); !r) {
        return kivo::err(std::move(r).error());
      }
      s.next_input += n;
      s.input_left -= n;
      s.input = std::span(s.buffer).first(n);
    }
    const std::size_t room_before = room.size();
    const std::size_t input_before = s.input.size();
    auto step = s.decoder->run(s.input, room);
    if (!step.error.empty()) return kivo::err(ZipError::CorruptData{s.name, std::move(step.error)});
    if (step.ended) {
      // The stream has to use exactly the compressed size the directory gives; leftover bytes
      // count as corruption.
      if (!s.input.empty() || s.input_left > 0) {
        return kivo::err(ZipError::CorruptData{s.name, "data after the end of the compressed stream"});
      }
      s.ended = true;
      break;
    }
    // Leaving only after output was made keeps a return of 0 reserved for the end of the entry.
    if (room.empty() || room.size() < room_before) break;
    if (s.input.empty() && s.input_left == 0) {
      return kivo::err(ZipError::CorruptData{s.name, "compressed data ends early"});
    }
    // Neither input consumed nor output made: another pass would see the same state and loop
    // forever.
    if (s.input.size() == input_before) {
      return kivo::err(ZipError::CorruptData{s.name, "the decoder stopped making progress"});
    }
  }
  const std::size_t n = out.size() - room.size();
  s.crc = digest::crc32(out.first(n), s.crc);
  s.produced += n;
  // Checked on every call, so an entry that outgrows its declared size fails without being decoded
  // to its end.
  if (s.produced > s.declared_size) return kivo::err(ZipError::SizeMismatch{s.name, s.declared_size, s.produced});
  if (s.ended) {
    if (s.produced != s.declared_size) {
      return kivo::err(ZipError::SizeMismatch{s.name, s.declared_size, s.produced});
    }
    if (s.crc != s.declared_crc) return kivo::err(ZipError::CrcMismatch{s.name, s.declared_crc, s.crc});
  }
  return n;
}

ZipResult<ZipEntryReader> ZipReader::open_entry(std::size_t index, std::uint64_t cap) const {
  const ZipEntry& e = entries_.at(index);
  if (e.encrypted) return kivo::err(ZipError::Encrypted{e.name});
  // Made before the local header is read, so an unsupported method is refused without touching the
  // source.
  auto decoder = detail::make_decoder(e.method, e.compressed_size);
  if (!decoder) return kivo::err(ZipError::UnknownMethod{e.name, e.method});
  auto data_at = check_local_header(*source_, e);
  if (!data_at) return kivo::err(std::move(data_at).error());
  auto s = std::make_unique<ZipEntryReader::State>();
  s->source = source_;
  s->name = e.name;
  s->declared_crc = e.crc32;
  s->declared_size = e.uncompressed_size;
  s->next_input = *data_at;
  s->input_left = e.compressed_size;
  // Keeps `cap - produced + 1` in read() from wrapping to 0 when the caller passes the largest
  // 64-bit value as "no limit".
  s->cap = std::min(cap, std::numeric_limits<std::uint64_t>::max() - 1);
  s->decoder = std::move(decoder);
  // The extra byte keeps the buffer non-empty even for an entry with no stored data.
  s->buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(e.compressed_size, kInputChunk)) + 1);
  return ZipEntryReader(std::move(s));
}

ZipResult<std::vector<std::uint8_t>> ZipReader::read_entry(std::size_t index, std::uint64_t cap) const {
  auto reader = open_entry(index, cap);
  if (!reader) return kivo::err(std::move(reader).error());
  // The declared size is a first guess only; the buffer grows as bytes come.
  const std::uint64_t guess = std::min<std::uint64_t>(entries_[index].uncompressed_size, cap) + 1;
  // Starts at 256 MiB at most, whatever size the directory claims. The spare byte in the guess
  // gives the final read() somewhere to write: 100 declared bytes get 101, so the end is found
  // without growing.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(std::min<std::uint64_t>(guess, 256u << 20)));
  std::size_t filled = 0;
  for (;;) {
    // A full buffer would hand read() an empty span, and its 0 would pass for the end of the
    // entry.
    if (filled == out.size()) out.resize(out.size() * 2);
    auto n = reader->read(std::span(out).subspan(filled));
    if (!n) return kivo::err(std::move(n).error());
    if (*n == 0) break;
    filled += *n;
  }
  out.resize(filled);
  return out;
}

}  // namespace kivo_formats::archive
