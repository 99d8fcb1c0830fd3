// Reads arbitrary input as a firmware ELF file and builds its format table;
// whatever table comes out must decode a record made from the input's first
// bytes without fault.
#include <cstdint>
#include <span>

#include "kivo_sdk/log_decoder/format_table.hpp"
#include "kivo_sdk/log_decoder/record_decoder.hpp"

using namespace kivo_sdk::log_decoder;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  auto table = format_table_from_elf(in);
  if (table.ok()) (void)decode_device_log_frame(*table, 0, in.first(size < 64 ? size : 64));
  return 0;
}
