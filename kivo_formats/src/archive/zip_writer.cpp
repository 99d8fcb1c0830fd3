/*
 * Writes a zip archive to a file or a memory buffer, one entry at a time. Each entry goes through
 * begin_entry, any number of write calls and finish_entry; finish then adds the central directory
 * and end records. Local headers go out with placeholder CRC-32 and sizes, which finish_entry
 * patches once they are known, so no data descriptors are needed. All output passes through State,
 * whose buffer is flushed to the file as it fills, and offsets count from the start of the archive
 * whether or not the bytes have left the buffer.
 */
#include "kivo_formats/archive/zip_writer.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_set>

#include "kivo_core/codec/kinds.hpp"
#include "kivo_formats/digest/crc32.hpp"
#include "zip_records.hpp"

namespace kivo_formats::archive {

namespace rec = records;

namespace {

// Buffered bytes at which a file-backed writer flushes.
constexpr std::size_t kFlushAt = 1u << 20;
constexpr std::size_t kDeflateChunk = 256 * 1024;
constexpr std::uint16_t kVersionDefault = 20;
constexpr std::uint16_t kVersionZip64 = 45;

// Why a name may not be written, or empty when it may.
std::string_view name_fault(std::string_view name) {
  // Must come first: front() below needs a non-empty name.
  if (name.empty()) return "empty";
  if (name.find('\0') != std::string_view::npos) return "contains NUL";
  if (!kivo_core::codec::valid_utf8(name)) return "not valid UTF-8";
  if (name.find('\\') != std::string_view::npos) return "contains a backslash";
  if (name.front() == '/') return "absolute";
  // The name length field in the headers has 16 bits.
  if (name.size() > rec::kMax16) return "longer than 65,535 bytes";
  std::size_t start = 0;
  for (;;) {
    // Takes the name apart at each '/'. "a//b" yields "a" and then an empty part, and "dir/" ends
    // in an empty part, so names in directory form are refused too.
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, end - start);
    if (part.empty()) return "has an empty component";
    if (part == "." || part == "..") return "has a '.' or '..' component";
    if (end == name.size()) return {};
    start = end + 1;
  }
}

bool is_ascii(std::string_view s) {
  for (const char c : s) {
    // char may be signed, which would make bytes from 0x80 up negative and pass them as ASCII.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// MS-DOS date and time of now, in UTC.
void dos_now(std::uint16_t& date, std::uint16_t& time_of_day) {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // The year is stored as an offset from 1980, so an earlier clock is raised to it to avoid a
  // negative value.
  const int year = std::max(tm.tm_year + 1900, 1980);
  // For 15 March 2024: (44 << 9) | (3 << 5) | 15 = 22639.
  date = static_cast<std::uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  // Seconds are kept in steps of two to fit five bits; 13:45:30 gives (13 << 11) | (45 << 5) | 15
  // = 28079.
  time_of_day = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
}

// What finish() needs to write an entry's central header; it is filled while the entry is written.
struct CentralRecord {
  std::string name;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint32_t crc = 0;
  std::uint64_t csize = 0;
  std::uint64_t usize = 0;
  // Archive offset of the entry's local header.
  std::uint64_t offset = 0;
  std::uint32_t mode = 0;
};

// Reads errno when it runs, so it belongs directly after the failed system call.
ZipError io_error(std::string_view what) { return ZipError::Io{fmt::format("{}: {}", what, std::strerror(errno))}; }

}  // namespace

struct ZipWriter::State {
  // Output: a file (fd >= 0; bytes before `flushed` are in it) or a buffer.
  int fd = -1;
  std::string path;
  std::vector<std::uint8_t> buf;
  std::uint64_t flushed = 0;
  bool finished = false;

  std::uint16_t dos_date = 0, dos_time = 0;
  std::vector<CentralRecord> central;
  // Names of finished entries, for refusing duplicates.
  std::unordered_set<std::string> names;

  // The open entry.
  bool open = false;
  // Whether the local header has a ZIP64 field. This is settled in begin_entry, since the header
  // cannot grow once data follows it.
  bool large = false;
  CentralRecord entry;
  // zlib's internal state points back at this struct, so it must not move while in use; living in
  // the heap-allocated State keeps its address fixed when the writer is moved.
  z_stream z{};
  // True while `z` holds zlib memory that deflateEnd must release.
  bool z_ready = false;
  std::vector<std::uint8_t> zout;

  // Releases resources without flushing, so an archive dropped before finish() is left without its
  // directory.
  ~State() {
    if (z_ready) deflateEnd(&z);
    if (fd >= 0) ::close(fd);
  }

  // Offset of the next byte to be appended. For a memory writer `flushed` stays 0 and this is the
  // buffer's size.
  std::uint64_t position() const { return flushed + buf.size(); }

  ZipResult<kivo::Unit> flush() {
    if (fd < 0) return kivo::Unit{};
    std::size_t done = 0;
    while (done < buf.size()) {
      const ssize_t n = ::write(fd, buf.data() + done, buf.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return kivo::err(io_error(fmt::format("write {}", path)));
      done += static_cast<std::size_t>(n);
    }
    // Counting the bytes and clearing the buffer together leaves position() unchanged by a flush.
    flushed += buf.size();
    buf.clear();
    return kivo::Unit{};
  }

  ZipResult<kivo::Unit> append(std::span<const std::uint8_t> data) {
    buf.insert(buf.end(), data.begin(), data.end());
    if (fd >= 0 && buf.size() >= kFlushAt) return flush();
    return kivo::Unit{};
  }

  // Overwrites bytes already appended.
  ZipResult<kivo::Unit> patch(std::uint64_t at, std::span<const std::uint8_t> data) {
    // Bytes from `flushed` on are still in the buffer, which for a memory writer means all of
    // them.
    if (at >= flushed) {
      std::memcpy(buf.data() + (at - flushed), data.data(), data.size());
      return kivo::Unit{};
    }
    // The range may reach past what is in the file, so pending bytes go out before pwrite replaces
    // them in place. pwrite does not move the position that later write calls continue from.
    if (auto r = flush(); !r) return r;
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(at + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return kivo::err(io_error(fmt::format("write {}", path)));
      done += static_cast<std::size_t>(n);
    }
    return kivo::Unit{};
  }

  // Runs deflate over `in` with `mode`, appending what comes out.
  ZipResult<kivo::Unit> deflate_some(std::span<const std::uint8_t> in, int mode) {
    z.next_in = const_cast<Bytef*>(in.data());
    std::size_t left = in.size();
    for (;;) {
      // zlib counts input in a 32-bit type, so large input is fed in pieces of up to 1 GiB: 2.5
      // GiB goes in as 1, 1 and 0.5. Only the last piece carries `mode`, and zlib advances next_in
      // itself.
      const auto chunk = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
      z.avail_in = chunk;
      // Also true for empty input, so finish_entry's call with no data still runs deflate once.
      const bool last_chunk = chunk == left;
      const int flush_mode = last_chunk ? mode : Z_NO_FLUSH;
      int rc = Z_OK;
      // A completely filled output buffer may mean more is pending, so deflate is called again.
      // When finishing, the loop goes on until zlib reports the end of the stream.
      do {
        z.next_out = zout.data();
        z.avail_out = static_cast<uInt>(zout.size());
        rc = ::deflate(&z, flush_mode);
        // Z_BUF_ERROR is not a failure here: it comes back when the previous pass filled the
        // buffer exactly and nothing was left.
        if (rc == Z_STREAM_ERROR) return kivo::err(ZipError::Compress{"deflate stream error"});
        const std::size_t n = zout.size() - z.avail_out;
        entry.csize += n;
        if (auto r = append(std::span(zout).first(n)); !r) return r;
      } while (z.avail_out == 0 || (flush_mode == Z_FINISH && rc != Z_STREAM_END));
      left -= chunk;
      if (last_chunk) return kivo::Unit{};
    }
  }
};

// The time is taken once, so all entries of an archive carry the same timestamp.
ZipWriter::ZipWriter(std::unique_ptr<State> s) : s_(std::move(s)) { dos_now(s_->dos_date, s_->dos_time); }
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;
ZipWriter::~ZipWriter() = default;

ZipResult<ZipWriter> ZipWriter::create(const std::filesystem::path& path) {
  auto s = std::make_unique<State>();
  // An existing file at this path is emptied at once, before any entry is written.
  s->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (s->fd < 0) return kivo::err(io_error(fmt::format("create {}", path.string())));
  s->path = path.string();
  return ZipWriter(std::move(s));
}

ZipWriter ZipWriter::in_memory() { return ZipWriter(std::make_unique<State>()); }

// Checks the state, name and method before anything is appended, so a refused entry leaves no
// bytes in the archive.
ZipResult<kivo::Unit> ZipWriter::begin_entry(std::string_view name, const ZipEntryOptions& options) {
  State& s = *s_;
  if (s.finished) return kivo::err(ZipError::WriterState{"archive already finished"});
  if (s.open) return kivo::err(ZipError::WriterState{"an entry is still open"});
  if (const auto fault = name_fault(name); !fault.empty()) {
    return kivo::err(ZipError::UnsafeName{std::string(name), std::string(fault)});
  }
  if (options.method != ZipMethod::Stored && options.method != ZipMethod::Deflate) {
    return kivo::err(ZipError::WriterState{"only stored and deflated entries are written"});
  }
  if (s.names.contains(std::string(name))) return kivo::err(ZipError::DuplicateName{std::string(name)});
  if (options.method == ZipMethod::Deflate) {
    // finish_entry leaves the deflate state allocated; it is released here or in the destructor.
    if (s.z_ready) deflateEnd(&s.z);
    s.z = z_stream{};
    // Negative window bits select raw deflate without zlib's header and checksum, the form zip
    // entries use. Levels outside 1 to 9 are clamped, so 0 becomes 1.
    s.z_ready =
        deflateInit2(&s.z, std::clamp(options.level, 1, 9), Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    if (!s.z_ready) return kivo::err(ZipError::Compress{"deflateInit2 failed"});
    s.zout.resize(kDeflateChunk);
  }
  s.entry = CentralRecord{};
  s.entry.name = std::string(name);
  s.entry.method = static_cast<std::uint16_t>(options.method);
  s.entry.flags = is_ascii(name) ? 0 : rec::kFlagUtf8;
  // Taken before the header is appended, so it points at the header's signature.
  s.entry.offset = s.position();
  // Marks a regular file and keeps only the permission, setuid, setgid and sticky bits of the
  // caller's mode.
  s.entry.mode = 0100000 | (options.unix_mode & 07777);
  s.large = options.large;

  std::vector<std::uint8_t> h;
  h.reserve(rec::kLocalSize + name.size() + 20);
  rec::put32(h, rec::kLocalSig);
  rec::put16(h, s.large ? kVersionZip64 : kVersionDefault);
  rec::put16(h, s.entry.flags);
  rec::put16(h, s.entry.method);
  rec::put16(h, s.dos_time);
  rec::put16(h, s.dos_date);
  rec::put32(h, 0);  // CRC-32, sizes: filled in by finish_entry
  // For a large entry these markers stay in place for good; finish_entry fills in the ZIP64 field
  // instead.
  rec::put32(h, s.large ? rec::kMax32 : 0);
  rec::put32(h, s.large ? rec::kMax32 : 0);
  rec::put16(h, static_cast<std::uint16_t>(name.size()));
  rec::put16(h, s.large ? 20 : 0);
  h.insert(h.end(), name.begin(), name.end());
  if (s.large) {
    // Reserves 4 + 16 = 20 bytes: id, length, then uncompressed and compressed size in the order
    // check_local_header reads them.
    rec::put16(h, rec::kZip64ExtraId);
    rec::put16(h, 16);
    rec::put64(h, 0);
    rec::put64(h, 0);
  }
  if (auto r = s.append(h); !r) return r;
  s.open = true;
  return kivo::Unit{};
}

ZipResult<kivo::Unit> ZipWriter::write(std::span<const std::uint8_t> data) {
  State& s = *s_;
  if (!s.open) return kivo::err(ZipError::WriterState{"no entry is open"});
  // The CRC-32 and `usize` cover the data before compression.
  s.entry.crc = digest::crc32(data, s.entry.crc);
  s.entry.usize += data.size();
  // 0xFFFFFFFF itself is refused because it is the ZIP64 marker; 4,294,967,294 bytes is the most
  // an entry without `large` can hold.
  if (!s.large && s.entry.usize >= rec::kMax32) return kivo::err(ZipError::NeedsZip64{s.entry.name});
  if (s.entry.method == static_cast<std::uint16_t>(ZipMethod::Stored)) {
    s.entry.csize += data.size();
    return s.append(data);
  }
  return s.deflate_some(data, Z_NO_FLUSH);
}

ZipResult<kivo::Unit> ZipWriter::finish_entry() {
  State& s = *s_;
  if (!s.open) return kivo::err(ZipError::WriterState{"no entry is open"});
  if (s.entry.method == static_cast<std::uint16_t>(ZipMethod::Deflate)) {
    // Pushes out what deflate still holds, so `csize` is final only after this call.
    if (auto r = s.deflate_some({}, Z_FINISH); !r) return r;
  }
  // Checked apart from `usize` because deflate can make incompressible data slightly larger.
  if (!s.large && s.entry.csize >= rec::kMax32) return kivo::err(ZipError::NeedsZip64{s.entry.name});
  std::uint8_t crc[4];
  rec::set32(crc, s.entry.crc);
  // The CRC-32 follows the signature and five 16-bit fields: 4 + 5 * 2 = 14.
  if (auto r = s.patch(s.entry.offset + 14, crc); !r) return r;
  if (s.large) {
    std::uint8_t sizes[16];
    rec::set64(sizes, s.entry.usize);
    rec::set64(sizes + 8, s.entry.csize);
    // Skips the fixed header, the name and the field's id and length. For a 5-byte name the sizes
    // start at 30 + 5 + 4 = 39.
    if (auto r = s.patch(s.entry.offset + rec::kLocalSize + s.entry.name.size() + 4, sizes); !r) return r;
  } else {
    std::uint8_t sizes[8];
    // The fixed header puts the compressed size first, the reverse of the ZIP64 field.
    rec::set32(sizes, static_cast<std::uint32_t>(s.entry.csize));
    rec::set32(sizes + 4, static_cast<std::uint32_t>(s.entry.usize));
    if (auto r = s.patch(s.entry.offset + 18, sizes); !r) return r;
  }
  // Must precede the move below, which leaves the entry's name unspecified.
  s.names.insert(s.entry.name);
  s.central.push_back(std::move(s.entry));
  s.open = false;
  return kivo::Unit{};
}

ZipResult<kivo::Unit> ZipWriter::add_entry(std::string_view name, std::span<const std::uint8_t> data,
                                           const ZipEntryOptions& options) {
  if (auto r = begin_entry(name, options); !r) return r;
  if (auto r = write(data); !r) return r;
  return finish_entry();
}

// Writes one central header per finished entry, then the ZIP64 records if needed, then the end
// record.
ZipResult<kivo::Unit> ZipWriter::finish() {
  State& s = *s_;
  if (s.finished) return kivo::err(ZipError::WriterState{"archive already finished"});
  if (s.open) return kivo::err(ZipError::WriterState{"an entry is still open"});
  const std::uint64_t cd_offset = s.position();
  std::vector<std::uint8_t> h;
  for (const CentralRecord& e : s.central) {
    h.clear();
    std::vector<std::uint8_t> extra;
    // Only values too big for their 32-bit field go into the extra field, in the order the reader
    // expects. An entry of 5 GiB compressed to 1 GiB near the start gets just its uncompressed
    // size there, 8 bytes.
    const bool big_usize = e.usize >= rec::kMax32, big_csize = e.csize >= rec::kMax32,
               big_offset = e.offset >= rec::kMax32;
    if (big_usize) rec::put64(extra, e.usize);
    if (big_csize) rec::put64(extra, e.csize);
    if (big_offset) rec::put64(extra, e.offset);
    const std::uint16_t version = extra.empty() ? kVersionDefault : kVersionZip64;
    rec::put32(h, rec::kCentralSig);
    // The host is the high byte and lands at header offset 5, where the reader looks before
    // trusting the Unix mode.
    rec::put16(h, static_cast<std::uint16_t>((rec::kHostUnix << 8) | kVersionZip64));
    rec::put16(h, version);
    rec::put16(h, e.flags);
    rec::put16(h, e.method);
    rec::put16(h, s.dos_time);
    rec::put16(h, s.dos_date);
    rec::put32(h, e.crc);
    rec::put32(h, big_csize ? rec::kMax32 : static_cast<std::uint32_t>(e.csize));
    rec::put32(h, big_usize ? rec::kMax32 : static_cast<std::uint32_t>(e.usize));
    rec::put16(h, static_cast<std::uint16_t>(e.name.size()));
    rec::put16(h, static_cast<std::uint16_t>(extra.empty() ? 0 : extra.size() + 4));
    rec::put16(h, 0);  // comment
    rec::put16(h, 0);  // disk
    rec::put16(h, 0);  // internal attributes
    // The mode fills the upper 16 bits; the MS-DOS attributes below stay zero.
    rec::put32(h, e.mode << 16);
    rec::put32(h, big_offset ? rec::kMax32 : static_cast<std::uint32_t>(e.offset));
    h.insert(h.end(), e.name.begin(), e.name.end());
    if (!extra.empty()) {
      rec::put16(h, rec::kZip64ExtraId);
      rec::put16(h, static_cast<std::uint16_t>(extra.size()));
      h.insert(h.end(), extra.begin(), extra.end());
    }
    if (auto r = s.append(h); !r) return r;
  }
  // Measured before any end record is appended, so it covers the central headers alone.
  const std::uint64_t cd_size = s.position() - cd_offset;
  const std::uint64_t count = s.central.size();
  h.clear();
  if (count > rec::kMax16 || cd_offset >= rec::kMax32 || cd_size >= rec::kMax32) {
    // The record is still only in `h`, so the current position is where it will start.
    const std::uint64_t z64_offset = s.position();
    rec::put32(h, rec::kZip64EndSig);
    // The stored size leaves out the signature and this size field itself: 56 - 12 = 44.
    rec::put64(h, rec::kZip64EndSize - 12);
    rec::put16(h, static_cast<std::uint16_t>((rec::kHostUnix << 8) | kVersionZip64));
    rec::put16(h, kVersionZip64);
    rec::put32(h, 0);
    rec::put32(h, 0);
    rec::put64(h, count);
    rec::put64(h, count);
    rec::put64(h, cd_size);
    rec::put64(h, cd_offset);
    // The locator has to sit directly before the end record, because the reader looks for it
    // exactly 20 bytes ahead of that.
    rec::put32(h, rec::kZip64LocatorSig);
    rec::put32(h, 0);
    rec::put64(h, z64_offset);
    rec::put32(h, 1);
  }
  rec::put32(h, rec::kEndSig);
  rec::put16(h, 0);
  rec::put16(h, 0);
  // Values too large are saturated, which sends the reader to the ZIP64 record: 70,000 entries are
  // stored here as 65,535.
  rec::put16(h, static_cast<std::uint16_t>(std::min<std::uint64_t>(count, rec::kMax16)));
  rec::put16(h, static_cast<std::uint16_t>(std::min<std::uint64_t>(count, rec::kMax16)));
  rec::put32(h, static_cast<std::uint32_t>(std::min<std::uint64_t>(cd_size, rec::kMax32)));
  rec::put32(h, static_cast<std::uint32_t>(std::min<std::uint64_t>(cd_offset, rec::kMax32)));
  rec::put16(h, 0);
  if (auto r = s.append(h); !r) return r;
  if (auto r = s.flush(); !r) return r;
  // Set once all bytes are written, so a later call cannot append a second directory even if
  // syncing fails.
  s.finished = true;
  if (s.fd >= 0) {
    if (::fsync(s.fd) != 0) return kivo::err(io_error(fmt::format("sync {}", s.path)));
    // The descriptor is given up before close(), so the destructor does not close it again if
    // close() reports an error.
    const int fd = std::exchange(s.fd, -1);
    if (::close(fd) != 0) return kivo::err(io_error(fmt::format("close {}", s.path)));
  }
  return kivo::Unit{};
}

// Meant for a memory writer after finish(), which adds the directory; a file writer's buffer holds
// only bytes not yet flushed.
std::vector<std::uint8_t> ZipWriter::take_bytes() { return std::move(s_->buf); }

}  // namespace kivo_formats::archive
