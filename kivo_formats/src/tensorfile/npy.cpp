/*
 * Reads and writes single arrays in numpy's NPY format, held as whole byte buffers. Reading goes
 * from the magic and version to the header dictionary, which DictParser turns into a dtype, an
 * order flag and a shape; the shape and element size then give the data length, which read_npy
 * compares with the bytes present. Writing runs the same size calculation against the caller's
 * data, then puts a version 1.0 header from npy_header in front of it. Malformed input comes back
 * as a TensorFileError value.
 */
#include "kivo_formats/tensorfile/npy.hpp"

#include <cstring>
#include <optional>
#include <string>

#include "kivo_formats/tensorfile/shape.hpp"

namespace kivo_formats::tensorfile {

namespace {

constexpr std::uint8_t kMagic[] = {0x93, 'N', 'U', 'M', 'P', 'Y'};

struct DtypeInfo {
  NpyDtype dtype;
  std::string_view descr;
  std::size_t size;
};
// npy_descr and npy_element_size index this table with the enum's value, so its rows must stay in
// the order of NpyDtype.
constexpr DtypeInfo kDtypes[] = {{NpyDtype::F32, "<f4", 4}, {NpyDtype::F64, "<f8", 8}, {NpyDtype::U8, "|u1", 1}};

// Accepts three spellings of the one-byte type, since byte order means nothing there; writing uses
// only "|u1". Big-endian descriptors such as ">f4" are refused, as the data is never byte-swapped.
std::optional<NpyDtype> dtype_of_descr(std::string_view d) {
  if (d == "<f4") return NpyDtype::F32;
  if (d == "<f8") return NpyDtype::F64;
  if (d == "|u1" || d == "<u1" || d == "u1") return NpyDtype::U8;
  return std::nullopt;
}

// The header dictionary as numpy writes it, a Python literal such as
// {'descr': '<f4', 'fortran_order': False, 'shape': (744,), }: exactly the
// three keys, once each, in any order; a trailing comma allowed; only spaces
// and a newline after it.
class DictParser {
 public:
  explicit DictParser(std::string_view s) : s_(s) {}

  // Walks the text once, with i_ marking the next unread character. The first mismatch ends the
  // whole parse, so the helpers need not restore i_ when they fail.
  TensorResult<NpyHeader> parse() {
    NpyHeader h;
    bool have_descr = false, have_order = false, have_shape = false;
    skip_ws();
    if (!eat('{')) return fail("expected '{'");
    for (;;) {
      skip_ws();
      // Also closes the dictionary after a trailing comma. An empty one gets through here too and
      // is caught by the missing-key test below.
      if (eat('}')) break;
      std::string key;
      if (!quoted(key)) return fail("expected a quoted key");
      skip_ws();
      if (!eat(':')) return fail("expected ':' after a key");
      skip_ws();
      if (key == "descr") {
        if (have_descr) return fail("key 'descr' repeated");
        have_descr = true;
        std::string descr;
        if (!quoted(descr)) return fail("'descr' is not a string");
        const auto d = dtype_of_descr(descr);
        if (!d) return kivo::err(TensorFileError::UnsupportedDtype{descr});
        h.dtype = *d;
      } else if (key == "fortran_order") {
        if (have_order) return fail("key 'fortran_order' repeated");
        have_order = true;
        if (word("True")) h.fortran_order = true;
        else if (word("False")) h.fortran_order = false;
        else return fail("'fortran_order' is not True or False");
      } else if (key == "shape") {
        if (have_shape) return fail("key 'shape' repeated");
        have_shape = true;
        if (auto r = shape(h.shape); !r) return kivo::err(std::move(r).error());
      } else {
        return fail("unexpected key '" + key + "'");
      }
      skip_ws();
      if (eat(',')) continue;
      skip_ws();
      if (eat('}')) break;
      return fail("expected ',' or '}'");
    }
    if (!have_descr || !have_order || !have_shape) return fail("missing key");
    for (; i_ < s_.size(); ++i_) {
      if (s_[i_] != ' ' && s_[i_] != '\n') return fail("text after the dictionary");
    }
    return h;
  }

 private:
  kivo::Err<TensorFileError> fail(std::string m) {
    return kivo::err(TensorFileError(TensorFileError::NpyHeader{std::move(m)}));
  }
  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n')) ++i_;
  }
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // Near the end of the text substr returns a shorter view, so a cut-off word simply differs. i_
  // never passes s_.size(), beyond which substr would throw.
  bool word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  // A string in single or double quotes, without escapes.
  bool quoted(std::string& out) {
    if (i_ >= s_.size() || (s_[i_] != '\'' && s_[i_] != '"')) return false;
    const char q = s_[i_++];
    const auto end = s_.find(q, i_);
    if (end == std::string_view::npos) return false;
    out.assign(s_.substr(i_, end - i_));
    // The search above stops at the first matching quote, even an escaped one, but the backslash
    // before it is then part of out and the string is refused.
    if (out.find('\\') != std::string::npos) return false;
    i_ = end + 1;
    return true;
  }
  // (), (n,), (a, b), (a, b,): decimal numbers that fit in 64 bits.
  TensorResult<kivo::Unit> shape(std::vector<std::uint64_t>& dims) {
    if (!eat('(')) return fail("'shape' is not a tuple");
    for (;;) {
      skip_ws();
      // Takes the empty tuple, and also the end of (5,), where the comma has already sent the loop
      // round again.
      if (eat(')')) break;
      if (i_ >= s_.size() || s_[i_] < '0' || s_[i_] > '9') return fail("shape dimension is not a number");
      std::uint64_t v = 0;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
        // Checks both steps: for 18446744073709551616 the multiplication still gives
        // 18446744073709551610, and adding the last 6 overflows.
        if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, s_[i_] - '0', &v)) {
          return fail("shape dimension does not fit in 64 bits");
        }
        ++i_;
      }
      dims.push_back(v);
      skip_ws();
      if (eat(',')) continue;
      skip_ws();
      if (eat(')')) {
        // One element needs its comma: (5) is a number, not a tuple.
        if (dims.size() == 1) return fail("one-dimensional shape without its comma");
        break;
      }
      return fail("expected ',' or ')' in the shape");
    }
    return kivo::Unit{};
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// Copies the raw bytes into values of type T without conversion, so the host must be little-endian
// like the accepted descriptors. The elements stay in stored order: fortran_order is not
// consulted, and a caller that cares about layout has to.
template <class T>
TensorResult<std::vector<T>> elements(const NpyArray& a, NpyDtype want) {
  if (a.dtype != want) {
    return kivo::err(TensorFileError::WrongDtype{std::string(npy_descr(a.dtype)), std::string(npy_descr(want))});
  }
  std::vector<T> out(a.data.size() / sizeof(T));
  // An empty vector may return a null pointer, which memcpy must not be given even for zero bytes.
  if (!out.empty()) std::memcpy(out.data(), a.data.data(), out.size() * sizeof(T));
  return out;
}

}  // namespace

std::string_view npy_descr(NpyDtype d) noexcept { return kDtypes[static_cast<std::size_t>(d)].descr; }
std::size_t npy_element_size(NpyDtype d) noexcept { return kDtypes[static_cast<std::size_t>(d)].size; }

TensorResult<NpyHeader> parse_npy_header(std::span<const std::uint8_t> file) {
  if (file.size() < 10 || std::memcmp(file.data(), kMagic, sizeof kMagic) != 0) {
    return kivo::err(TensorFileError::NotNpy{});
  }
  const std::uint8_t major = file[6], minor = file[7];
  if (major < 1 || major > 3 || minor != 0) return kivo::err(TensorFileError::NpyVersion{major, minor});
  std::uint64_t len = 0, start = 0;
  if (major == 1) {
    len = file[8] | (file[9] << 8);
    start = 10;
  } else {
    if (file.size() < 12) return kivo::err(TensorFileError::NpyHeader{"file ends inside the header length"});
    len = file[8] | (file[9] << 8) | (file[10] << 16) | (static_cast<std::uint64_t>(file[11]) << 24);
    start = 12;
  }
  // start is at most file.size() by the checks above, so the subtraction cannot wrap. Passing this
  // also keeps data_offset inside the file, which read_npy relies on.
  if (len > file.size() - start) return kivo::err(TensorFileError::NpyHeader{"file ends inside the header"});
  const std::string_view text(reinterpret_cast<const char*>(file.data() + start), static_cast<std::size_t>(len));
  auto h = DictParser(text).parse();
  if (!h) return h;
  const auto count = element_count(h->shape);
  const auto bytes = count ? byte_count(*count, npy_element_size(h->dtype)) : std::nullopt;
  if (!bytes) return kivo::err(TensorFileError::ShapeOverflow{"NPY array"});
  // For version 1.0 with the length bytes 0x76 0x00, len is 118 and the data begins at 10 + 118 =
  // 128. Whether data_size bytes really follow is left to the caller.
  h->data_offset = start + len;
  h->data_size = *bytes;
  return h;
}

TensorResult<NpyArray> read_npy(std::span<const std::uint8_t> file) {
  auto h = parse_npy_header(file);
  if (!h) return kivo::err(std::move(h).error());
  const std::uint64_t actual = file.size() - h->data_offset;
  // The match must be exact, so a truncated file and one with extra bytes at the end both fail.
  if (actual != h->data_size) return kivo::err(TensorFileError::DataLength{actual, h->data_size});
  NpyArray a;
  a.dtype = h->dtype;
  a.fortran_order = h->fortran_order;
  a.shape = std::move(h->shape);
  a.data.assign(file.begin() + static_cast<std::ptrdiff_t>(h->data_offset), file.end());
  return a;
}

TensorResult<std::vector<float>> NpyArray::as_f32() const { return elements<float>(*this, NpyDtype::F32); }
TensorResult<std::vector<double>> NpyArray::as_f64() const { return elements<double>(*this, NpyDtype::F64); }
TensorResult<std::vector<std::uint8_t>> NpyArray::as_u8() const { return elements<std::uint8_t>(*this, NpyDtype::U8); }

TensorResult<std::vector<std::uint8_t>> npy_header(NpyDtype dtype, std::span<const std::uint64_t> shape) {
  std::string dims;
  for (const auto d : shape) dims += (dims.empty() ? "" : " ") + std::to_string(d) + ",";
  // numpy leaves the comma off the last of several dimensions.
  if (shape.size() > 1) dims.pop_back();
  std::string dict =
      "{'descr': '" + std::string(npy_descr(dtype)) + "', 'fortran_order': False, 'shape': (" + dims + "), }";
  // Counts 10 bytes of prefix and the closing newline, then pads with spaces so that the data
  // starts on a multiple of 64. For '<f4' and shape (744,) the dictionary has 59 characters,
  // unpadded is 70, and 58 spaces bring the total to 128.
  const std::size_t unpadded = 10 + dict.size() + 1;
  dict.append((64 - unpadded % 64) % 64, ' ');
  dict.push_back('\n');
  if (dict.size() > 0xFFFF) return kivo::err(TensorFileError::NpyHeader{"header too long for version 1.0"});
  std::vector<std::uint8_t> out(std::begin(kMagic), std::end(kMagic));
  out.push_back(1);
  out.push_back(0);
  out.push_back(static_cast<std::uint8_t>(dict.size()));
  out.push_back(static_cast<std::uint8_t>(dict.size() >> 8));
  out.insert(out.end(), dict.begin(), dict.end());
  return out;
}

TensorResult<std::vector<std::uint8_t>> write_npy(NpyDtype dtype, std::span<const std::uint64_t> shape,
                                                  std::span<const std::uint8_t> data) {
  const auto count = element_count(shape);
  const auto bytes = count ? byte_count(*count, npy_element_size(dtype)) : std::nullopt;
  if (!bytes) return kivo::err(TensorFileError::ShapeOverflow{"NPY array"});
  if (*bytes != data.size()) return kivo::err(TensorFileError::DataLength{data.size(), *bytes});
  auto out = npy_header(dtype, shape);
  if (!out) return out;
  out->insert(out->end(), data.begin(), data.end());
  return out;
}

}  // namespace kivo_formats::tensorfile
