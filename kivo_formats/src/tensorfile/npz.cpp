/*
 * Stores named arrays as NPY members of a ZIP archive and reads them back. NpzReader finds a
 * member by name and gives its bytes to read_npy. NpzWriter streams one array at a time, and step_
 * enforces the order: open_array, begin, any number of extend calls, finish_array, and finally
 * finish once no array is open. expected_ and written_ track the array's data length, so a wrong
 * byte count is reported before the entry is closed.
 */
#include "kivo_formats/tensorfile/npz.hpp"

#include "kivo_formats/tensorfile/shape.hpp"

namespace kivo_formats::tensorfile {

namespace {

// Callers use bare array names; this adds the suffix numpy gives members, so "x" is stored and
// looked up as "x.npy".
std::string member_of(std::string_view name) { return std::string(name) + ".npy"; }

// Turns a ZIP error into a TensorFileError and drops the value on success, for steps where only
// failure matters.
template <class T>
TensorResult<kivo::Unit> lift(archive::ZipResult<T> r) {
  if (!r) return kivo::err(TensorFileError(std::move(r).error()));
  return kivo::Unit{};
}

kivo::Err<TensorFileError> state_error(std::string_view m) {
  return kivo::err(TensorFileError(TensorFileError::NpzWriter{std::string(m)}));
}

}  // namespace

TensorResult<NpzReader> NpzReader::open(const std::filesystem::path& path) {
  auto z = archive::ZipReader::open(path);
  if (!z) return kivo::err(TensorFileError(std::move(z).error()));
  return NpzReader(std::move(z).value());
}

TensorResult<NpzReader> NpzReader::open_bytes(std::span<const std::uint8_t> bytes) {
  auto z = archive::ZipReader::open_bytes(bytes);
  if (!z) return kivo::err(TensorFileError(std::move(z).error()));
  return NpzReader(std::move(z).value());
}

bool NpzReader::contains(std::string_view name) const { return zip_.find(member_of(name)).has_value(); }

TensorResult<NpyArray> NpzReader::read(std::string_view name, std::uint64_t cap) const {
  const auto index = zip_.find(member_of(name));
  if (!index) return kivo::err(TensorFileError::MissingArray{std::string(name)});
  auto bytes = zip_.read_entry(*index, cap);
  if (!bytes) return kivo::err(TensorFileError(std::move(bytes).error()));
  return read_npy(*bytes);
}

TensorResult<NpzWriter> NpzWriter::create(const std::filesystem::path& path) {
  auto z = archive::ZipWriter::create(path);
  if (!z) return kivo::err(TensorFileError(std::move(z).error()));
  return NpzWriter(std::move(z).value());
}

NpzWriter NpzWriter::in_memory() { return NpzWriter(archive::ZipWriter::in_memory()); }

// step_ changes only after the ZIP entry has begun, so a failed call leaves the writer idle.
TensorResult<kivo::Unit> NpzWriter::open_array(std::string_view name, archive::ZipMethod method) {
  if (step_ != Step::Idle) return state_error("an array is still open");
  if (auto r = lift(zip_.begin_entry(member_of(name), {.method = method})); !r) return r;
  step_ = Step::Opened;
  return kivo::Unit{};
}

TensorResult<kivo::Unit> NpzWriter::begin(NpyDtype dtype, std::span<const std::uint64_t> shape) {
  if (step_ != Step::Opened) return state_error("begin without an opened array");
  const auto count = element_count(shape);
  const auto bytes = count ? byte_count(*count, npy_element_size(dtype)) : std::nullopt;
  // Errors up to here have written nothing and leave step_ at Opened, so begin can be called again
  // with another shape.
  if (!bytes) return kivo::err(TensorFileError::ShapeOverflow{"NPY array"});
  auto header = npy_header(dtype, shape);
  if (!header) return kivo::err(std::move(header).error());
  if (auto r = lift(zip_.write(*header)); !r) return r;
  dtype_ = dtype;
  expected_ = *bytes;
  written_ = 0;
  step_ = Step::Begun;
  return kivo::Unit{};
}

TensorResult<kivo::Unit> NpzWriter::extend(std::span<const std::uint8_t> bytes) {
  if (step_ != Step::Begun) return state_error("extend before begin");
  // written_ never exceeds expected_, so the subtraction cannot wrap. With 16 bytes expected and
  // 12 written, a further 8 exceed the remaining 4 and are refused whole, reported as 20 against
  // 16.
  if (bytes.size() > expected_ - written_) {
    return kivo::err(TensorFileError::DataLength{written_ + bytes.size(), expected_});
  }
  written_ += bytes.size();
  return lift(zip_.write(bytes));
}

TensorResult<kivo::Unit> NpzWriter::extend_typed(NpyDtype dtype, std::span<const std::uint8_t> bytes) {
  // Compares types only in the Begun state; in other states extend reports the order error
  // instead. The raw byte overload does no type check.
  if (step_ == Step::Begun && dtype != dtype_) {
    return kivo::err(TensorFileError::WrongDtype{std::string(npy_descr(dtype_)), std::string(npy_descr(dtype))});
  }
  return extend(bytes);
}

TensorResult<kivo::Unit> NpzWriter::extend(std::span<const float> values) {
  return extend_typed(NpyDtype::F32,
                      std::span(reinterpret_cast<const std::uint8_t*>(values.data()), values.size_bytes()));
}

TensorResult<kivo::Unit> NpzWriter::extend(std::span<const double> values) {
  return extend_typed(NpyDtype::F64,
                      std::span(reinterpret_cast<const std::uint8_t*>(values.data()), values.size_bytes()));
}

TensorResult<kivo::Unit> NpzWriter::finish_array() {
  if (step_ != Step::Begun) return state_error("finish before begin");
  // Too few bytes leave the array open, so the rest can still be added.
  if (written_ != expected_) return kivo::err(TensorFileError::DataLength{written_, expected_});
  if (auto r = lift(zip_.finish_entry()); !r) return r;
  step_ = Step::Idle;
  return kivo::Unit{};
}

// A failure after open_array leaves step_ where it stopped, so finish and a further open_array
// then report an array still open.
TensorResult<kivo::Unit> NpzWriter::write_array(std::string_view name, NpyDtype dtype,
                                                std::span<const std::uint64_t> shape,
                                                std::span<const std::uint8_t> bytes, archive::ZipMethod method) {
  if (auto r = open_array(name, method); !r) return r;
  if (auto r = begin(dtype, shape); !r) return r;
  if (auto r = extend(bytes); !r) return r;
  return finish_array();
}

TensorResult<kivo::Unit> NpzWriter::finish() {
  if (step_ != Step::Idle) return state_error("an array is still open");
  return lift(zip_.finish());
}

}  // namespace kivo_formats::tensorfile
