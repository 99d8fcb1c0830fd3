// Reads arbitrary input as an NPY file. A header that parses must describe a
// data size that fits the shape; a file that reads must write back (as
// version 1.0) to a file that reads equal.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kivo_formats/tensorfile/npy.hpp"
#include "kivo_formats/tensorfile/shape.hpp"

using namespace kivo_formats::tensorfile;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  auto header = parse_npy_header(in);
  if (!header) return 0;
  const auto count = element_count(header->shape);
  if (!count || *byte_count(*count, npy_element_size(header->dtype)) != header->data_size) std::abort();
  if (header->data_offset > size) std::abort();
  auto array = read_npy(in);
  if (!array) return 0;
  auto again = write_npy(array->dtype, array->shape, array->data);
  if (!again) return 0;  // a shape whose header does not fit version 1.0
  auto back = read_npy(*again);
  if (!back || back->shape != array->shape || back->dtype != array->dtype || back->data != array->data) std::abort();
  return 0;
}
