#include "kivo_formats/archive/zip_reader.hpp"

#include <algorithm>

#include "kivo_core/codec/kinds.hpp"
#include "zip_decoders.hpp"
#include "zip_records.hpp"

namespace kivo_formats::archive {

namespace rec = records;

namespace {

// Where the central directory lies and how many entries it declares.
struct Directory {
  std::uint64_t count = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

ZipResult<std::vector<std::uint8_t>> read_range(const ZipSource& src, std::uint64_t offset, std::uint64_t n,
                                                std::string_view what) {
  if (offset > src.size() || n > src.size() - offset) return kivo::err(ZipError::DataOutsideFile{std::string(what)});
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(n));
  auto r = src.read_at(offset, buf);
  if (!r) return kivo::err(std::move(r).error());
  return buf;
}

ZipResult<Directory> read_zip64_end(const ZipSource& src, const std::uint8_t* locator) {
  const std::uint64_t at = rec::le64(locator + 8);
  auto rec64 = read_range(src, at, rec::kZip64EndSize, "ZIP64 end of central directory record");
  if (!rec64) return kivo::err(std::move(rec64).error());
  const std::uint8_t* p = rec64->data();
  if (rec::le32(p) != rec::kZip64EndSig) {
    return kivo::err(ZipError::Malformed{"ZIP64 locator does not point at a ZIP64 end record"});
  }
  if (rec::le32(p + 16) != 0 || rec::le32(p + 20) != 0) {
    return kivo::err(ZipError::Malformed{"archives split over several disks are not supported"});
  }
  return Directory{rec::le64(p + 32), rec::le64(p + 48), rec::le64(p + 40)};
}

// The end record is searched backwards in the last 65,557 bytes (its fixed
// part and the longest comment); where one of its counts or offsets is
// saturated, a ZIP64 locator right before it leads to the ZIP64 end record,
// whose counts and offsets replace the 16- and 32-bit ones.
ZipResult<Directory> find_directory(const ZipSource& src) {
  const std::uint64_t size = src.size();
  if (size < rec::kEndSize) return kivo::err(ZipError::NoEndRecord{});
  const std::uint64_t tail_len = std::min<std::uint64_t>(size, rec::kEndSearch);
  const std::uint64_t tail_at = size - tail_len;
  auto tail = read_range(src, tail_at, tail_len, "end of central directory record");
  if (!tail) return kivo::err(std::move(tail).error());
  const std::uint8_t* t = tail->data();
  for (std::size_t i = tail->size() - rec::kEndSize + 1; i-- > 0;) {
    if (rec::le32(t + i) != rec::kEndSig) continue;
    const std::uint8_t* e = t + i;
    if (i + rec::kEndSize + rec::le16(e + 20) > tail->size()) continue;  // its comment would run past the end
    // The ZIP64 end record stands in only for what the end record cannot
    // hold. Before an end record whose fields are all complete, bytes that
    // look like a locator belong to the directory's last entry (a file name
    // may hold any bytes).
    const bool needs_zip64 = rec::le16(e + 8) == rec::kMax16 || rec::le16(e + 10) == rec::kMax16 ||
                             rec::le32(e + 12) == rec::kMax32 || rec::le32(e + 16) == rec::kMax32;
    if (needs_zip64 && i >= rec::kZip64LocatorSize && rec::le32(e - rec::kZip64LocatorSize) == rec::kZip64LocatorSig) {
      return read_zip64_end(src, e - rec::kZip64LocatorSize);
    }
    if (rec::le16(e + 4) != 0 || rec::le16(e + 6) != 0 || rec::le16(e + 8) != rec::le16(e + 10)) {
      return kivo::err(ZipError::Malformed{"archives split over several disks are not supported"});
    }
    return Directory{rec::le16(e + 10), rec::le32(e + 16), rec::le32(e + 12)};
  }
  return kivo::err(ZipError::NoEndRecord{});
}

// The ZIP64 extra field carries, in this order, each of the uncompressed
// size, compressed size and local header offset whose 32-bit field is
// 0xFFFFFFFF.
bool apply_zip64_extra(std::span<const std::uint8_t> extra, std::uint64_t* fields[], std::size_t nfields) {
  std::size_t i = 0;
  while (i + 4 <= extra.size()) {
    const std::uint16_t id = rec::le16(&extra[i]);
    const std::uint16_t len = rec::le16(&extra[i + 2]);
    if (i + 4 + len > extra.size()) return false;
    if (id == rec::kZip64ExtraId) {
      std::size_t at = i + 4;
      for (std::size_t f = 0; f < nfields; ++f) {
        if (*fields[f] != rec::kMax32) continue;
        if (at + 8 > i + 4 + len) return false;
        *fields[f] = rec::le64(&extra[at]);
        at += 8;
      }
      return true;
    }
    i += 4 + len;
  }
  // Without the field every 32-bit value stands as it is, unless one says
  // it is in the field.
  for (std::size_t f = 0; f < nfields; ++f) {
    if (*fields[f] == rec::kMax32) return false;
  }
  return true;
}

ZipResult<std::vector<ZipEntry>> parse_directory(std::span<const std::uint8_t> cd, std::uint64_t count) {
  std::vector<ZipEntry> entries;
  entries.reserve(static_cast<std::size_t>(count));
  std::size_t at = 0;
  for (std::uint64_t index = 0; index < count; ++index) {
    if (cd.size() - at < rec::kCentralSize || rec::le32(&cd[at]) != rec::kCentralSig) {
      return kivo::err(ZipError::Malformed{fmt::format("central directory header {} missing", index)});
    }
    const std::uint8_t* h = &cd[at];
    const std::size_t nlen = rec::le16(h + 28), xlen = rec::le16(h + 30), clen = rec::le16(h + 32);
    if (cd.size() - at - rec::kCentralSize < nlen + xlen + clen) {
      return kivo::err(ZipError::Malformed{fmt::format("central directory header {} runs past the directory", index)});
    }
    ZipEntry e;
    e.name.assign(reinterpret_cast<const char*>(h + rec::kCentralSize), nlen);
    if (e.name.find('\0') != std::string::npos) return kivo::err(ZipError::NameHasNul{index});
    if (!kivo_core::codec::valid_utf8(e.name)) return kivo::err(ZipError::NameNotUtf8{index});
    e.flags = rec::le16(h + 8);
    e.encrypted = (e.flags & rec::kFlagEncrypted) != 0;
    e.method = rec::le16(h + 10);
    e.crc32 = rec::le32(h + 16);
    e.compressed_size = rec::le32(h + 20);
    e.uncompressed_size = rec::le32(h + 24);
    e.local_header_offset = rec::le32(h + 42);
    std::uint64_t* fields[] = {&e.uncompressed_size, &e.compressed_size, &e.local_header_offset};
    if (!apply_zip64_extra(cd.subspan(at + rec::kCentralSize + nlen, xlen), fields, 3)) {
      return kivo::err(ZipError::Malformed{fmt::format("entry {}: ZIP64 extra field missing or short", e.name)});
    }
    const std::uint32_t external = rec::le32(h + 38);
    if ((h[5] == rec::kHostUnix) && (external >> 16) != 0) e.unix_mode = external >> 16;
    // Directory: the MS-DOS directory attribute, the Unix type, or the name.
    e.is_directory = (!e.name.empty() && e.name.back() == '/') || (external & 0x10) != 0 ||
                     (e.unix_mode && (*e.unix_mode & 0170000) == 0040000);
    entries.push_back(std::move(e));
    at += rec::kCentralSize + nlen + xlen + clen;
  }
  return entries;
}

}  // namespace

ZipResult<ZipReader> ZipReader::open(const std::filesystem::path& path, const Limits& limits) {
  auto src = detail::open_file_source(path);
  if (!src) return kivo::err(std::move(src).error());
  return open_source(std::move(src).value(), limits);
}

ZipResult<ZipReader> ZipReader::open_bytes(std::span<const std::uint8_t> bytes, const Limits& limits) {
  return open_source(detail::memory_source(bytes), limits);
}

ZipResult<ZipReader> ZipReader::open_source(std::shared_ptr<const ZipSource> source, const Limits& limits) {
  auto dir = find_directory(*source);
  if (!dir) return kivo::err(std::move(dir).error());
  if (dir->count > limits.max_entries) return kivo::err(ZipError::TooManyEntries{dir->count, limits.max_entries});
  // Every header takes at least its fixed part.
  if (dir->count > dir->size / rec::kCentralSize) {
    return kivo::err(ZipError::Malformed{
        fmt::format("{} entries cannot fit in a {}-byte central directory", dir->count, dir->size)});
  }
  auto cd = read_range(*source, dir->offset, dir->size, "central directory");
  if (!cd) return kivo::err(std::move(cd).error());
  auto entries = parse_directory(*cd, dir->count);
  if (!entries) return kivo::err(std::move(entries).error());
  return ZipReader(std::move(source), std::move(entries).value());
}

std::optional<std::size_t> ZipReader::find(std::string_view name) const {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].name == name) return i;
  }
  return std::nullopt;
}

}  // namespace kivo_formats::archive
