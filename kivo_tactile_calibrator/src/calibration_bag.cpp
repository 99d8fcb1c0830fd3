/*
 * Converts a calibration bag between its in-memory form and a postcard byte stream, and moves that
 * stream to and from disk. Writing encodes the bag, puts the bytes in a temporary file beside the
 * target and renames it into place; reading goes through a size-limited file read, then decoding,
 * then validation. The stream carries no field names or tags, so encoder and decoder must walk the
 * fields in the same order. Validation is part of decoding, while the encoder writes the bag as it
 * is given.
 */
#include "kivo_tactile_calibrator/calibration_bag.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "kivo_core/codec/postcard.hpp"
#include "kivo_core/file_ops.hpp"
#include "kivo_core/text/utf8.hpp"
#include "kivo_tactile_calibrator/file_io.hpp"

namespace kivo_tactile_calibrator {

namespace fs = std::filesystem;
using kivo_core::codec::PostcardError;
namespace pc = kivo_core::codec::postcard_detail;

namespace {

kivo::Err<TactileCalibratorError> invalid(std::string text) {
  return kivo::Err{TactileCalibratorError{TactileCalibratorError::InvalidBag{std::move(text)}}};
}

kivo::Err<TactileCalibratorError> io_ctx(std::string context, std::error_code ec) {
  return kivo::Err{TactileCalibratorError{TactileCalibratorError::IoCtx{std::move(context), ec}}};
}

// --- encoding ---------------------------------------------------------------

std::size_t text_size(const std::string& s) { return pc::varint_size<std::uint64_t>(s.size()) + s.size(); }

// The count prefix plus the raw elements: 200 doubles need a 2-byte varint (7 bits per byte) and
// 1600 data bytes, 1602 in all.
template <class F>
std::size_t seq_size(const std::vector<F>& v) {
  return pc::varint_size<std::uint64_t>(v.size()) + v.size() * sizeof(F);
}

// Returns the position just past what was written, so that calls chain. Nothing here checks for
// room: the caller sizes the buffer with text_size beforehand.
std::uint8_t* put_text(std::uint8_t* o, const std::string& s) {
  o = pc::put_varint<std::uint64_t>(o, s.size());
  if (!s.empty()) std::memcpy(o, s.data(), s.size());
  return o + s.size();
}

template <class F>
std::uint8_t* put_seq(std::uint8_t* o, const std::vector<F>& v) {
  o = pc::put_varint<std::uint64_t>(o, v.size());
  // On a little-endian host the memory layout already equals the stored layout, so the whole array
  // is copied at once; other hosts convert each element.
  if constexpr (std::endian::native == std::endian::little) {
    // An empty vector may hand out a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (!v.empty()) std::memcpy(o, v.data(), v.size() * sizeof(F));
    return o + v.size() * sizeof(F);
  } else {
    for (const F x : v) o = pc::store_le_float(o, x);
    return o;
  }
}

// --- decoding ---------------------------------------------------------------

bool read_text(pc::Reader& r, std::string& out) {
  std::uint64_t n = 0;
  if (!pc::read_varint(r, n)) return false;
  // Compared while n is still 64 bits wide, so the casts below lose nothing and the pointer stays
  // inside the input.
  if (n > r.remaining()) return r.fail(PostcardError::DeserializeUnexpectedEnd);
  if (!kivo_core::text::valid_utf8(r.p, static_cast<std::size_t>(n))) return r.fail(PostcardError::DeserializeBadUtf8);
  out.assign(reinterpret_cast<const char*>(r.p), static_cast<std::size_t>(n));
  r.p += n;
  return true;
}

// The count is held against the bytes left before anything is allocated.
template <class F>
bool read_seq(pc::Reader& r, std::vector<F>& out) {
  std::uint64_t n = 0;
  if (!pc::read_varint(r, n)) return false;
  // Dividing the bytes left, instead of multiplying n, keeps a huge count from overflowing. With
  // 20 bytes left, a count of 2 doubles passes and 3 is refused.
  if (n > r.remaining() / sizeof(F)) return r.fail(PostcardError::DeserializeUnexpectedEnd);
  out.resize(static_cast<std::size_t>(n));
  if constexpr (std::endian::native == std::endian::little) {
    if (n != 0) std::memcpy(out.data(), r.p, out.size() * sizeof(F));
    r.p += out.size() * sizeof(F);
  } else {
    for (F& x : out) {
      x = pc::load_le_float<F>(r.p);
      r.p += sizeof(F);
    }
  }
  return true;
}

// The chain stops at the first field that fails, so r.error describes that field. The order is the
// stored format and has to match encode_calibration_bag.
bool read_bag(pc::Reader& r, CalibrationBag& b) {
  return read_text(r, b.schema) && read_text(r, b.pose) && read_text(r, b.hand_side) && read_text(r, b.recorded_at) &&
         pc::read_varint(r, b.frames) && pc::read_varint(r, b.tactile_rows) && pc::read_varint(r, b.tactile_cols) &&
         read_seq(r, b.t) && read_seq(r, b.qpos) && read_seq(r, b.pressure);
}

// The extension of a file name: after its last dot, unless that dot begins
// the name; none without a dot.
std::optional<std::string_view> extension_of(std::string_view name) {
  // The last dot of ".." is at index 1, so the dot == 0 test below would not catch it and it would
  // get an empty extension.
  if (name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  // "take.bag" gives "bag", "a.tar.gz" gives "gz", and "take." gives an empty extension, which is
  // still a value.
  return name.substr(dot + 1);
}

// "{name}.tmp" when the name has a UTF-8 extension, else "{name}.bag.tmp".
fs::path temporary_path(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto ext = extension_of(name);
  const bool keep = ext && kivo_core::text::valid_utf8(*ext);
  // Staying in the target's directory keeps the rename on one file system. The name ends in
  // ".tmp", so list_calibration_bags passes over one left behind.
  return path.parent_path() / (name + (keep ? ".tmp" : ".bag.tmp"));
}

}  // namespace

// Stops at the first broken rule. The length of t is compared with frames before anything else, so
// n is known to be a real vector's length when it is multiplied by kJoints and kTaxels.
TactileResult<kivo::Unit> validate_calibration_bag(const CalibrationBag& b) {
  if (b.schema != kBagSchema) return invalid(fmt::format("bag schema {} != {}", b.schema, kBagSchema));
  if (b.tactile_rows != kTactileRows || b.tactile_cols != kTactileCols)
    return invalid(fmt::format("bag tactile dims {}x{} != expected {}x{}; re-record with current firmware/SDK",
                               b.tactile_rows, b.tactile_cols, kTactileRows, kTactileCols));
  const std::uint64_t n = b.frames;
  if (b.t.size() != n) return invalid(fmt::format("t len {} != frames {}", b.t.size(), n));
  if (b.qpos.size() != n * kJoints)
    return invalid(fmt::format("qpos len {} != frames*{} = {}", b.qpos.size(), kJoints, n * kJoints));
  if (b.pressure.size() != n * kTaxels)
    return invalid(fmt::format("pressure len {} != frames*{} = {}", b.pressure.size(), kTaxels, n * kTaxels));
  if (!std::all_of(b.t.begin(), b.t.end(), [](double v) { return std::isfinite(v); }))
    return invalid("timestamp contains NaN or infinity");
  // Starts at 1, so a bag with no frame or a single one passes. Times 0.0, 0.1, 0.1 fail at i = 2.
  for (std::size_t i = 1; i < b.t.size(); ++i) {
    if (!(b.t[i] > b.t[i - 1])) return invalid("timestamps must be strictly increasing (no duplicates or reversal)");
  }
  if (!std::all_of(b.qpos.begin(), b.qpos.end(), [](double v) { return std::isfinite(v); }))
    return invalid("qpos contains NaN or infinity");
  // NaN is let through here, unlike in t and qpos; only the infinities are refused.
  if (std::any_of(b.pressure.begin(), b.pressure.end(), [](float v) { return std::isinf(v); }))
    return invalid("pressure contains infinity");
  return kivo::Unit{};
}

std::vector<std::uint8_t> encode_calibration_bag(const CalibrationBag& b) {
  // The exact size is summed first, because the put functions below write without bounds checks. A
  // new field needs a term here, a put below and a read in read_bag, at the same place in the
  // order.
  const std::size_t size = text_size(b.schema) + text_size(b.pose) + text_size(b.hand_side) + text_size(b.recorded_at) +
                           pc::varint_size(b.frames) + pc::varint_size(b.tactile_rows) +
                           pc::varint_size(b.tactile_cols) + seq_size(b.t) + seq_size(b.qpos) + seq_size(b.pressure);
  std::vector<std::uint8_t> out(size);
  std::uint8_t* o = out.data();
  o = put_text(o, b.schema);
  o = put_text(o, b.pose);
  o = put_text(o, b.hand_side);
  o = put_text(o, b.recorded_at);
  o = pc::put_varint(o, b.frames);
  o = pc::put_varint(o, b.tactile_rows);
  o = pc::put_varint(o, b.tactile_cols);
  o = put_seq(o, b.t);
  o = put_seq(o, b.qpos);
  put_seq(o, b.pressure);
  return out;
}

// Decodes without checking the values: a bag returned from here may still break the rules of
// validate_calibration_bag.
kivo::Result<CalibrationBag, std::string> decode_calibration_bag_fields(std::span<const std::uint8_t> bytes) {
  pc::Reader r{bytes.data(), bytes.data() + bytes.size()};
  CalibrationBag bag;
  if (!read_bag(r, bag)) return kivo::err(std::string(kivo_core::codec::to_string(r.error)));
  return bag;
}

// Undecodable bytes and a bag that breaks a rule both come back as InvalidBag.
TactileResult<CalibrationBag> decode_calibration_bag(std::span<const std::uint8_t> bytes) {
  auto decoded = decode_calibration_bag_fields(bytes);
  if (!decoded) return invalid(fmt::format("bag postcard decode: {}", decoded.error()));
  CalibrationBag bag = std::move(*decoded);
  KIVO_TRY(validate_calibration_bag(bag));
  return bag;
}

TactileResult<kivo::Unit> write_calibration_bag(const fs::path& path, const CalibrationBag& bag) {
  const fs::path parent = path.parent_path();
  // A bare file name has an empty parent, meaning the current directory, which needs no creating.
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return io_ctx(fmt::format("create_dir_all {}", parent.string()), ec);
  }
  const fs::path temp = temporary_path(path);
  const std::vector<std::uint8_t> bytes = encode_calibration_bag(bag);
  kivo_core::FileOps& ops = kivo_core::file_ops();
  // A bag is a wearer's recorded pose: it reaches the disk before it takes
  // the target's name, and a failed temporary goes.
  auto abandon = [&](std::string context, std::error_code ec) {
    // The error code arrives as an argument, already captured, because this unlink may replace the
    // system's last error.
    ops.unlink(temp.c_str());
    return io_ctx(std::move(context), ec);
  };
  // O_TRUNC empties a temporary left by an interrupted write, and O_NOFOLLOW makes the open fail
  // if the name is a symbolic link.
  const int fd = ops.open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    const std::error_code ec = last_system_error();
    // A name that is not a file of ours (a link or a directory) stays.
    return io_ctx(fmt::format("write {}", temp.string()), ec);
  }
  if (!write_all(fd, bytes) || ops.fsync(fd) != 0) {
    // Taken before close, which can set an error of its own.
    const std::error_code ec = last_system_error();
    ops.close(fd);
    return abandon(fmt::format("write {}", temp.string()), ec);
  }
  if (ops.close(fd) != 0) return abandon(fmt::format("write {}", temp.string()), last_system_error());
  // Rename replaces an existing target in one step, so a reader opening that name finds either the
  // old bag or the complete new one.
  if (ops.rename(temp.c_str(), path.c_str()) != 0)
    return abandon(fmt::format("rename to {}", path.string()), last_system_error());
  return kivo::Unit{};
}

TactileResult<CalibrationBag> inspect_calibration_bag(const fs::path& path) {
  auto bytes = read_regular_file(path, kMaxBagBytes);
  if (!bytes) {
    const ReadFailure& f = bytes.error();
    // Failures that concern the file itself, its type or size, become InvalidBag; those from
    // system calls keep their error code in IoCtx.
    switch (f.step) {
      case ReadStep::Inspect: return io_ctx(fmt::format("inspect {}", path.string()), f.error);
      case ReadStep::NotRegular:
      case ReadStep::ChangedType:
        return invalid(
            fmt::format("bag path {} must be a regular file (symlinks and special files are rejected)", path.string()));
      case ReadStep::TooLarge:
      case ReadStep::ChangedSize:
      case ReadStep::Grew:
        return invalid(fmt::format("bag path {} exceeds {}-byte limit", path.string(), kMaxBagBytes));
      case ReadStep::Open:
      case ReadStep::Stat:
      case ReadStep::Read: break;
    }
    return io_ctx(fmt::format("read {}", path.string()), f.error);
  }
  return decode_calibration_bag(*bytes);
}

TactileResult<std::vector<fs::path>> list_calibration_bags(const fs::path& dir) {
  std::error_code ec;
  // With ec given, a path that is missing or can't be examined also yields false, and so gets this
  // same message.
  if (!fs::is_directory(dir, ec)) return invalid(fmt::format("not a directory: {}", dir.string()));
  fs::directory_iterator it(dir, ec);
  if (ec) return io_ctx(fmt::format("read_dir {}", dir.string()), ec);
  struct Entry {
    // The time is read once per entry, so the sort compares fixed values even if a file is touched
    // meanwhile.
    fs::path path;
    struct timespec mtime;
  };
  std::vector<Entry> kept;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    const std::string name = p.filename().native();
    const auto ext = extension_of(name);
    // The match is case-sensitive: "a.bag" stays, while "a.BAG", "a.bag.tmp" and a file named just
    // ".bag" are passed over.
    if (!ext || *ext != "bag") continue;
    struct stat st {};
    // lstat reports on a link itself, not its target. Links and directories named like bags are
    // listed too; inspect_calibration_bag refuses them later.
    if (::lstat(p.c_str(), &st) != 0)
      return kivo::Err{TactileCalibratorError{TactileCalibratorError::Io{last_system_error()}}};
    kept.push_back(Entry{p, st.st_mtim});
  }
  // A failed increment ends the loop with ec set, so a partial listing is returned as an error and
  // not as a short result.
  if (ec) return kivo::Err{TactileCalibratorError{TactileCalibratorError::Io{ec}}};
  // Oldest first, with nanoseconds deciding only within the same second. Equal times keep the
  // order in which the directory gave them.
  std::stable_sort(kept.begin(), kept.end(), [](const Entry& a, const Entry& b) {
    return a.mtime.tv_sec != b.mtime.tv_sec ? a.mtime.tv_sec < b.mtime.tv_sec : a.mtime.tv_nsec < b.mtime.tv_nsec;
  });
  std::vector<fs::path> out;
  out.reserve(kept.size());
  for (Entry& e : kept) out.push_back(std::move(e.path));
  return out;
}

}  // namespace kivo_tactile_calibrator
