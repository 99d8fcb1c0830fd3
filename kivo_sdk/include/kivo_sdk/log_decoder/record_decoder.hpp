// Decodes one device-log record: undoes its rzCOBS framing, then reads the
// frame with the format table.
//
// Frame: the format index (u16 little-endian), then one argument per
// parameter of the format string, in order:
//   {=u8} {=u16} {=u32} {=u64} {=i8} ... {=i64}   little-endian, fixed width
//   {=usize} {=isize}                              4 bytes (32-bit firmware)
//   {=f32} {=f64}  IEEE little-endian;  {=bool} one byte;  {=char} u32 code point
//   {=str} {=[u8]}  LEB128 length, then the bytes;  {=[u8; N]} N bytes
//   {=istr}         u16 index of an interned string
//   {} {=?}         a nested format: its u16 index, then its own arguments; a
//                   nested format "A|B({=u8})|C" is an enum: a u8 discriminant
//                   (u16 beyond 256 variants) picks the variant (a '|' in a
//                   top-level message is text)
// Display hints after a colon: x X #x #X b #b o #o, an optional zero-padded
// width ("{=u8:02x}"), a (bytes as ASCII), ? (strings quoted). "{{" and "}}"
// are literal braces. Trailing zero bytes after the frame (framing padding)
// are ignored.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "kivo_core/result.hpp"
#include "kivo_sdk/log_decoder/decode_error.hpp"
#include "kivo_sdk/log_decoder/format_table.hpp"

namespace kivo_sdk::log_decoder {

struct DeviceLogEntry {
  std::string level;  // "Trace" ... "Error", or empty
  std::string message;
  std::uint64_t timestamp_ms = 0;

  bool operator==(const DeviceLogEntry&) const = default;
};

// Framing for a record that is not valid rzCOBS, Decode for a frame that does
// not match the table.
kivo::Result<DeviceLogEntry, DeviceLogDecodeError> decode_device_log_record(const FormatTable& table,
                                                                            std::uint64_t timestamp_ms,
                                                                            std::span<const std::uint8_t> record);
// The frame decoder alone (the record without its framing).
kivo::Result<DeviceLogEntry, DeviceLogDecodeError> decode_device_log_frame(const FormatTable& table,
                                                                           std::uint64_t timestamp_ms,
                                                                           std::span<const std::uint8_t> frame);

}  // namespace kivo_sdk::log_decoder
