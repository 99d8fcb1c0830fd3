// NPZ archives: a zip archive holding one NPY file per array, named
// "{name}.npy", stored or deflated.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "kivo_formats/archive/zip_reader.hpp"
#include "kivo_formats/archive/zip_writer.hpp"
#include "kivo_formats/tensorfile/npy.hpp"

namespace kivo_formats::tensorfile {

class NpzReader {
 public:
  static TensorResult<NpzReader> open(const std::filesystem::path& path);
  // `bytes` must outlive the reader.
  static TensorResult<NpzReader> open_bytes(std::span<const std::uint8_t> bytes);

  bool contains(std::string_view name) const;
  // The array `name` (its member "{name}.npy"); MissingArray when absent. The
  // member may hold at most `cap` bytes.
  TensorResult<NpyArray> read(std::string_view name, std::uint64_t cap) const;

  const archive::ZipReader& zip() const noexcept { return zip_; }

 private:
  explicit NpzReader(archive::ZipReader zip) : zip_(std::move(zip)) {}
  archive::ZipReader zip_;
};

// Writes arrays one at a time in four steps: open_array, begin (the NPY
// header), extend (the data, in any number of pieces), finish_array.
class NpzWriter {
 public:
  static TensorResult<NpzWriter> create(const std::filesystem::path& path);
  static NpzWriter in_memory();

  TensorResult<kivo::Unit> open_array(std::string_view name, archive::ZipMethod method = archive::ZipMethod::Deflate);
  TensorResult<kivo::Unit> begin(NpyDtype dtype, std::span<const std::uint64_t> shape);
  // Raw little-endian element bytes, or typed values of the begun dtype.
  TensorResult<kivo::Unit> extend(std::span<const std::uint8_t> bytes);
  TensorResult<kivo::Unit> extend(std::span<const float> values);
  TensorResult<kivo::Unit> extend(std::span<const double> values);
  // Fails unless the data filled the shape exactly.
  TensorResult<kivo::Unit> finish_array();
  // The four steps at once.
  TensorResult<kivo::Unit> write_array(std::string_view name, NpyDtype dtype, std::span<const std::uint64_t> shape,
                                       std::span<const std::uint8_t> bytes,
                                       archive::ZipMethod method = archive::ZipMethod::Deflate);

  TensorResult<kivo::Unit> finish();
  std::vector<std::uint8_t> take_bytes() { return zip_.take_bytes(); }

 private:
  explicit NpzWriter(archive::ZipWriter zip) : zip_(std::move(zip)) {}
  TensorResult<kivo::Unit> extend_typed(NpyDtype dtype, std::span<const std::uint8_t> bytes);

  enum class Step : std::uint8_t { Idle, Opened, Begun };
  archive::ZipWriter zip_;
  Step step_ = Step::Idle;
  NpyDtype dtype_ = NpyDtype::F32;
  std::uint64_t expected_ = 0;
  std::uint64_t written_ = 0;
};

}  // namespace kivo_formats::tensorfile
