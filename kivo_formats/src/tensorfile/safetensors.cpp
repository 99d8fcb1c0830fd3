/*
 * Converts between safetensors byte buffers and lists of named tensors. Reading takes an 8-byte
 * little-endian header length, parses the JSON header with HeaderParser into ParsedTensor records,
 * has check_layout prove that their offsets fit the shapes and cover the data exactly, and only
 * then cuts a subspan for each tensor. Writing sorts the tensors by name, builds the header with
 * running offsets, and appends the data in the same order.
 */
#include "kivo_formats/tensorfile/safetensors.hpp"

#include <algorithm>
#include <set>

#include "kivo_core/codec/json.hpp"
#include "kivo_formats/tensorfile/shape.hpp"

namespace kivo_formats::tensorfile {

namespace {

using kivo_core::codec::Expect;
using kivo_core::codec::JsonReader;

struct StDtypeInfo {
  std::string_view name;
  std::size_t size;
};
// In the order of StDtype.
constexpr StDtypeInfo kStDtypes[] = {{"BOOL", 1}, {"U8", 1},  {"I8", 1},  {"F8_E5M2", 1}, {"F8_E4M3", 1},
                                     {"I16", 2},  {"U16", 2}, {"F16", 2}, {"BF16", 2},    {"I32", 4},
                                     {"U32", 4},  {"F32", 4}, {"F64", 8}, {"I64", 8},     {"U64", 8}};

// The row index becomes the enum value, so the table order matters here as well as in
// st_dtype_name and st_dtype_size. Names must match exactly, case included.
std::optional<StDtype> st_dtype_of(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kStDtypes); ++i) {
    if (kStDtypes[i].name == name) return static_cast<StDtype>(i);
  }
  return std::nullopt;
}

constexpr Expect kObject{Expect::Kind::Text, "an object", 0};
constexpr Expect kArray{Expect::Kind::Text, "an array", 0};
constexpr Expect kU64{Expect::Kind::Text, "u64", 0};

struct ParsedTensor {
  std::string name;
  StDtype dtype = StDtype::F32;
  std::vector<std::uint64_t> shape;
  std::uint64_t begin = 0, end = 0;
};

// Reads the header JSON. A fault of our own (a repeated or unknown name)
// stops the reader and takes precedence over its error.
class HeaderParser {
 public:
  explicit HeaderParser(std::string_view text) : r_(text) {}

  // Fills metadata and tensors as members arrive, so after an error both may hold partial results
  // and must be dropped, as parse_safetensors does.
  TensorResult<kivo::Unit> parse(std::optional<std::map<std::string, std::string>>& metadata,
                                 std::vector<ParsedTensor>& tensors) {
    bool ok = open_object();
    if (ok) {
      std::set<std::string, std::less<>> seen;
      ok = kivo_core::codec::read_object_members(r_, [&](std::string_view k) {
        std::string key(k);
        // seen spans all top-level keys, so it also catches a second __metadata__ object.
        if (!seen.insert(key).second) return fault(TensorFileError::RepeatedName{key});
        if (!r_.colon()) return false;
        if (key == "__metadata__") {
          // Creating the map before reading keeps an empty metadata object distinct from a missing
          // one, which leaves the optional unset.
          metadata.emplace();
          return read_metadata(*metadata);
        }
        // The name is stored first because read_tensor quotes it in its errors. The reference to
        // the last element stays valid, as nothing is appended while that tensor is read.
        tensors.emplace_back().name = std::move(key);
        return read_tensor(tensors.back());
      });
      ok = r_.end_object(ok) && r_.finish();
    }
    // Tested first because a fault makes the callback return false, which also clears ok; in the
    // other order the reader's text would replace our own error.
    if (fault_) return kivo::err(std::move(*fault_));
    if (!ok) return kivo::err(TensorFileError(TensorFileError::HeaderJson{r_.take_error().text()}));
    return kivo::Unit{};
  }

 private:
  bool fault(TensorFileError e) {
    fault_ = std::move(e);
    return false;
  }
  bool header_fault(std::string m) { return fault(TensorFileError::HeaderJson{std::move(m)}); }

  // Succeeds only when the next value starts with '{'. An array gets its own message after its
  // sequence is ended as failed; for other values no fault is recorded, and parse falls back on
  // the reader's error.
  bool open_object() {
    const int c = r_.begin_record(kObject);
    if (c == '[') {
      r_.end_seq(false);
      return header_fault("expected an object, found an array");
    }
    return c == '{';
  }

  bool read_metadata(std::map<std::string, std::string>& out) {
    if (!open_object()) return false;
    const bool ok = kivo_core::codec::read_object_members(r_, [&](std::string_view k) {
      std::string key(k);
      if (out.contains(key)) return fault(TensorFileError::RepeatedName{"__metadata__." + key});
      if (!r_.colon()) return false;
      return r_.read_string(out[key]);
    });
    return r_.end_object(ok);
  }

  bool read_u64_seq(std::vector<std::uint64_t>& out) {
    if (!r_.begin_seq(kArray)) return false;
    return kivo_core::codec::read_seq_elements(r_, [&] {
      std::uint64_t v = 0;
      if (!r_.read_uint(~std::uint64_t{0}, kU64, v)) return false;
      out.push_back(v);
      return true;
    });
  }

  bool read_tensor(ParsedTensor& t) {
    if (!open_object()) return false;
    bool have_dtype = false, have_shape = false, have_offsets = false;
    const bool ok = kivo_core::codec::read_object_members(r_, [&](std::string_view k) {
      const std::string key(k);
      // Ties each known key to its flag, so one pointer serves the tests: null means unknown,
      // already set means repeated, and a flag still unset at the end means missing.
      bool* have = key == "dtype"          ? &have_dtype
                   : key == "shape"        ? &have_shape
                   : key == "data_offsets" ? &have_offsets
                                           : nullptr;
      if (have == nullptr) return header_fault(fmt::format("tensor {}: unknown key {}", t.name, key));
      if (*have) return header_fault(fmt::format("tensor {}: {} given twice", t.name, key));
      *have = true;
      if (!r_.colon()) return false;
      if (key == "dtype") {
        std::string dtype;
        if (!r_.read_string(dtype)) return false;
        const auto d = st_dtype_of(dtype);
        if (!d) return fault(TensorFileError::UnknownDtype{t.name, dtype});
        t.dtype = *d;
        return true;
      }
      if (key == "shape") return read_u64_seq(t.shape);
      std::vector<std::uint64_t> offsets;
      if (!read_u64_seq(offsets)) return false;
      if (offsets.size() != 2) {
        return header_fault(fmt::format("tensor {}: data_offsets has {} values, not 2", t.name, offsets.size()));
      }
      t.begin = offsets[0];
      t.end = offsets[1];
      return true;
    });
    if (!r_.end_object(ok)) return false;
    if (!have_dtype || !have_shape || !have_offsets) {
      return header_fault(fmt::format("tensor {}: missing {}", t.name,
                                      !have_dtype   ? "dtype"
                                      : !have_shape ? "shape"
                                                    : "data_offsets"));
    }
    return true;
  }

  JsonReader r_;
  std::optional<TensorFileError> fault_;
};

// Starts at the highest byte, so p[0] ends up lowest: bytes 16, 1 and six zeros give 1 * 256 + 16
// = 272.
std::uint64_t le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Per tensor: offsets in range and a length equal to its shape's bytes; then
// all of them, in offset order, must tile the data without gaps or overlap.
TensorResult<kivo::Unit> check_layout(const std::vector<ParsedTensor>& tensors, std::uint64_t data_size) {
  for (const auto& t : tensors) {
    // Establishes begin <= end <= data_size, so the subtractions below and the subspan calls in
    // parse_safetensors stay in range.
    if (t.begin > t.end || t.end > data_size) {
      return kivo::err(TensorFileError(TensorFileError::OffsetsOutside{t.name, t.begin, t.end, data_size}));
    }
    const auto count = element_count(t.shape);
    const auto bytes = count ? byte_count(*count, st_dtype_size(t.dtype)) : std::nullopt;
    if (!bytes) return kivo::err(TensorFileError(TensorFileError::ShapeOverflow{"tensor " + t.name}));
    if (t.end - t.begin != *bytes) {
      return kivo::err(TensorFileError(TensorFileError::TensorLength{t.name, t.end - t.begin, *bytes}));
    }
  }
  std::vector<const ParsedTensor*> order;
  for (const auto& t : tensors) order.push_back(&t);
  // Ties on begin go to the smaller end, so an empty tensor [8, 8) comes before [8, 16). The other
  // way round covered would already be 16, and the empty one would be reported as an overlap.
  std::sort(order.begin(), order.end(), [](const ParsedTensor* a, const ParsedTensor* b) {
    return a->begin != b->begin ? a->begin < b->begin : a->end < b->end;
  });
  std::uint64_t covered = 0;
  const ParsedTensor* previous = nullptr;
  for (const ParsedTensor* t : order) {
    // covered is above zero only after a first tensor, so previous is set whenever this holds.
    // After [0, 16), a tensor at [12, 24) overlaps because 12 is below 16, while one at [20, 24)
    // leaves bytes 16 to 20 as a gap.
    if (t->begin < covered) {
      return kivo::err(TensorFileError(TensorFileError::OffsetsOverlap{t->name, previous->name}));
    }
    if (t->begin > covered) return kivo::err(TensorFileError(TensorFileError::DataNotCovered{covered, t->begin}));
    covered = t->end;
    previous = t;
  }
  // Catches bytes after the last tensor, and data in a file whose header lists no tensors.
  if (covered != data_size) return kivo::err(TensorFileError(TensorFileError::DataNotCovered{covered, data_size}));
  return kivo::Unit{};
}

}  // namespace

std::string_view st_dtype_name(StDtype d) noexcept { return kStDtypes[static_cast<std::size_t>(d)].name; }
std::size_t st_dtype_size(StDtype d) noexcept { return kStDtypes[static_cast<std::size_t>(d)].size; }

const StTensor* SafeTensors::find(std::string_view name) const {
  for (const auto& t : tensors) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

TensorResult<SafeTensors> parse_safetensors(std::span<const std::uint8_t> file) {
  if (file.size() < 8) return kivo::err(TensorFileError(TensorFileError::SafetensorsTooShort{file.size()}));
  const std::uint64_t n = le64(file.data());
  if (n > kSafetensorsMaxHeader) {
    return kivo::err(TensorFileError(TensorFileError::HeaderTooLarge{n, kSafetensorsMaxHeader}));
  }
  if (n > file.size() - 8) return kivo::err(TensorFileError(TensorFileError::HeaderPastEnd{n, file.size()}));
  const std::string_view text(reinterpret_cast<const char*>(file.data() + 8), static_cast<std::size_t>(n));
  SafeTensors out;
  std::vector<ParsedTensor> parsed;
  if (auto r = HeaderParser(text).parse(out.metadata, parsed); !r) return kivo::err(std::move(r).error());
  const auto data = file.subspan(static_cast<std::size_t>(8 + n));
  if (auto r = check_layout(parsed, data.size()); !r) return kivo::err(std::move(r).error());
  out.tensors.reserve(parsed.size());
  for (auto& t : parsed) {
    out.tensors.push_back(
        StTensor{std::move(t.name), t.dtype, std::move(t.shape),
                 data.subspan(static_cast<std::size_t>(t.begin), static_cast<std::size_t>(t.end - t.begin))});
  }
  return out;
}

TensorResult<std::vector<std::uint8_t>> write_safetensors(std::span<const StTensorToWrite> tensors,
                                                          const std::map<std::string, std::string>* metadata) {
  std::vector<const StTensorToWrite*> order;
  for (const auto& t : tensors) order.push_back(&t);
  // Sorting puts equal names side by side, so the loop can find duplicates by comparing
  // neighbours, and makes the output independent of the order in which distinct names were passed.
  std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->name < b->name; });
  std::string header;
  kivo_core::codec::JsonWriter w(header);
  w.put('{');
  bool first = true;
  if (metadata != nullptr) {
    w.write_string("__metadata__");
    w.put(':');
    w.put('{');
    bool first_meta = true;
    for (const auto& [k, v] : *metadata) {
      if (!first_meta) w.put(',');
      first_meta = false;
      w.write_string(k);
      w.put(':');
      w.write_string(v);
    }
    w.put('}');
    first = false;
  }
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const StTensorToWrite& t = *order[i];
    if (t.name == "__metadata__" || (i > 0 && order[i - 1]->name == t.name)) {
      return kivo::err(TensorFileError(TensorFileError::RepeatedName{t.name}));
    }
    const auto count = element_count(t.shape);
    const auto bytes = count ? byte_count(*count, st_dtype_size(t.dtype)) : std::nullopt;
    if (!bytes) return kivo::err(TensorFileError(TensorFileError::ShapeOverflow{"tensor " + t.name}));
    if (*bytes != t.data.size()) {
      return kivo::err(TensorFileError(TensorFileError::TensorLength{t.name, t.data.size(), *bytes}));
    }
    if (!first) w.put(',');
    first = false;
    w.write_string(t.name);
    // A 16-byte tensor followed by an 8-byte one gets offsets [0,16] and [16,24].
    header += fmt::format(":{{\"dtype\":\"{}\",\"shape\":[{}],\"data_offsets\":[{},{}]}}", st_dtype_name(t.dtype),
                          fmt::join(t.shape, ","), offset, offset + *bytes);
    offset += *bytes;
  }
  w.put('}');
  // Pads with spaces so that the data starts on a multiple of 8: a 61-character header gets 3. The
  // padding counts in the length written below.
  header.append((8 - header.size() % 8) % 8, ' ');
  std::vector<std::uint8_t> out;
  out.reserve(8 + header.size() + offset);
  for (int i = 0; i < 8; ++i)
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(header.size()) >> (8 * i)));
  out.insert(out.end(), header.begin(), header.end());
  // Uses the sorted order again, as the offsets in the header were assigned in it.
  for (const auto* t : order) out.insert(out.end(), t->data.begin(), t->data.end());
  return out;
}

}  // namespace kivo_formats::tensorfile
