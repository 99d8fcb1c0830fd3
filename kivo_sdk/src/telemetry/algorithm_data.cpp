/*
 * Turns one IK calibration run into a telemetry record and emits it. The profile and calibration
 * texts go in only as SHA-256 references, while each action's frames are serialised with postcard,
 * gzipped and base64-encoded. encode_payload checks the set of actions before it does any of that
 * work and the JSON size after it, so record_ik_calibration emits only a record that passed both
 * checks.
 */
#include "kivo_sdk/telemetry/algorithm_data.hpp"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kivo_core/codec/postcard.hpp"
#include "kivo_formats/digest/sha256.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/log_targets.hpp"

namespace kivo_sdk::telemetry::algorithm_data {

namespace {

constexpr std::string_view kTarget = log_target::kIkCalibrationDataTarget;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::vector<std::string> quoted;
  quoted.reserve(names.size());
  for (const auto& n : names) quoted.push_back(fmt::format("\"{}\"", n));
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}

// Folds zlib codes into errno values: running out of memory becomes ENOMEM and any other code
// becomes EIO, so the exact zlib code is not kept.
AlgorithmDataError gzip_error(int code) {
  return AlgorithmDataError(feature_error::algorithm_data_error::GzipEncode{
      std::error_code(code == Z_MEM_ERROR ? ENOMEM : EIO, std::generic_category())});
}

}  // namespace

kivo::Result<std::string, AlgorithmDataError> gzip_fastest(std::span<const std::uint8_t> bytes) {
  z_stream z{};
  // 15 window bits, plus 16: a gzip header and trailer around the deflate data.
  if (int rc = deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY); rc != Z_OK)
    return kivo::err(gzip_error(rc));
  std::string out;
  // The single Z_FINISH call below has no loop to supply more room, so the buffer is sized for the
  // worst case up front, with 32 bytes to spare. Any result but Z_STREAM_END is therefore an
  // error.
  out.resize(deflateBound(&z, static_cast<uLong>(bytes.size())) + 32);
  z.next_in = const_cast<Bytef*>(bytes.data());
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const std::size_t written = z.total_out;
  // Runs before the result is checked, so that the failure path frees the deflate state too.
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return kivo::err(gzip_error(rc));
  out.resize(written);
  return out;
}

std::string base64(std::string_view bytes) {
  // Base64 needs 4 characters for every started group of 3 bytes, and EVP_EncodeBlock adds a
  // terminating NUL. For 4 input bytes that is 4 * ((4 + 2) / 3) = 8 characters in a buffer of 9;
  // the resize then drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string hex_digest(const std::array<std::uint8_t, 32>& digest) { return kivo_formats::digest::to_hex(digest); }

kivo::Result<kivo::Unit, AlgorithmDataError> check_record_size(const IkCalibration& record) {
  const nlohmann::json j = record;
  // The limit applies to the compact JSON text, so the growth from base64 counts towards it. The
  // replace handler keeps dump from throwing on text that is not UTF-8.
  const std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return AlgorithmDataError::check_json_size(text.size());
}

namespace ik_calibration {

kivo::Result<IkCalibration, AlgorithmDataError> encode_payload(std::string_view profile, std::string_view calibration,
                                                               ActionMap actions) {
  // The names are taken in map order and not sorted here, so the comparison relies on ActionMap
  // iterating in ascending order. A missing action fails it just as an extra one does.
  std::vector<std::string> got;
  for (const auto& [name, frames] : actions) got.push_back(name);
  std::vector<std::string> expected(kIkCalibrationActions.begin(), kIkCalibrationActions.end());
  std::sort(expected.begin(), expected.end());
  if (got != expected) {
    return kivo::err(AlgorithmDataError(feature_error::algorithm_data_error::UnexpectedActionSet{
        fmt::format("expected {}, got {}", quoted_list(expected), quoted_list(got))}));
  }

  IkCalibration record;
  const auto profile_digest = kivo_formats::digest::sha256(bytes_of(profile));
  record.profile_ref = hex_digest(profile_digest);
  kivo_formats::digest::Sha256 chained;
  // Hashes the 32 raw digest bytes of the profile, not their hex text, followed by the
  // calibration. The same calibration under another profile thus gets a different reference.
  chained.update(profile_digest);
  chained.update(bytes_of(calibration));
  record.calibration_ref = hex_digest(chained.finish());

  for (auto& [name, frames] : actions) {
    const std::vector<std::uint8_t> packed = kivo_core::codec::encode_postcard(frames);
    // A failure in one action returns from the whole function, so no record with just some of the
    // actions gets out.
    std::string gz = KIVO_TRY(gzip_fastest(packed));
    std::string text = base64(gz);
    KIVO_DEBUG(kTarget, "data.ik_calibration encoded action={} postcard_bytes={} gzip_bytes={} base64_bytes={}", name,
               packed.size(), gz.size(), text.size());
    record.action_data.emplace(name, std::move(text));
  }
  // Releases the raw frames before check_record_size builds its own JSON copy of the record, which
  // keeps the peak memory lower.
  actions.clear();
  KIVO_TRY(check_record_size(record));
  return record;
}

}  // namespace ik_calibration

kivo::Result<kivo::Unit, AlgorithmDataError> record_ik_calibration(std::string_view profile,
                                                                   std::string_view calibration, std::string serial,
                                                                   ActionMap actions) {
  auto record = KIVO_TRY(ik_calibration::encode_payload(profile, calibration, std::move(actions)));
  emit_ik_calibration(std::move(record), std::string_view(serial));
  return kivo::Unit{};
}

}  // namespace kivo_sdk::telemetry::algorithm_data
