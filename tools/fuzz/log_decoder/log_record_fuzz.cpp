// Decodes arbitrary input as a device-log record against a table that uses
// every parameter type, hint, nesting and enums (including one that nests
// itself). Framing must round-trip: what encodes decodes to the same bytes,
// followed by padding zeros only.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kivo_core/codec/rzcobs.hpp"
#include "kivo_sdk/log_decoder/record_decoder.hpp"

using namespace kivo_sdk::log_decoder;
using kivo_core::codec::rzcobs_decode;
using kivo_core::codec::rzcobs_encode;

namespace {

FormatTable make_table() {
  FormatTable t;
  const char* formats[] = {
      "ints {=u8} {=u16:x} {=u32:#X} {=u64:b} {=i8} {=i16:o} {=i32:08x} {=i64} {=usize} {=isize}",
      "floats {=f32} {=f64} {=bool} {=char}",
      "text {=str} {=str:?} {=istr} {=[u8]} {=[u8]:a} {=[u8; 3]:#04x}",
      "nested {} {=?} {{}}",
      "A|B({=u8})|C({})|D {{ x: {=i16} }}",
      "interned",
      "self {}",
      "bad {=u7} {",
  };
  const char* levels[] = {"Info", "Warn", "Error", "Debug", "", "", "Trace", "Info"};
  for (std::uint16_t i = 0; i < std::size(formats); ++i) t.entries[i] = FormatEntry{levels[i], formats[i]};
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const FormatTable table = make_table();
  const std::span<const std::uint8_t> in(data, size);
  (void)decode_device_log_record(table, 0, in);
  (void)decode_device_log_frame(table, 0, in);

  const auto enc = rzcobs_encode(in);
  if (std::find(enc.begin(), enc.end(), 0) != enc.end()) std::abort();
  const auto dec = rzcobs_decode(enc);
  if (!dec || dec->size() < size || !std::equal(in.begin(), in.end(), dec->begin())) std::abort();
  if (!std::all_of(dec->begin() + static_cast<std::ptrdiff_t>(size), dec->end(), [](std::uint8_t b) { return b == 0; }))
    std::abort();
  return 0;
}
