// Compact JSON text of every record, scalar, text, vector, array and optional
// value. The writer and the reader are plain classes (json_writer.cpp,
// json_reader.cpp); only the thin walk over a type's fields lives here.
//
// Written form: no whitespace, object keys in declaration order, floats in
// their shortest form at their own precision, NaN and infinities as null.
// Read form: a record is an object (keys in any order, unknown keys skipped
// whatever their value, every field required) or an array of its fields in
// declaration order.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "kivo_core/codec/kinds.hpp"
#include "kivo_core/result.hpp"
#include "kivo_core/schema_id.hpp"

namespace kivo_core::codec {

// Float text of the JSON writer: "null" for NaN and infinities, 0.0 and -0.0
// for zeros, otherwise the shortest digits that read back to the same value
// at the value's own precision, in plain notation for decimal exponents
// -5..15 (f64) or -6..12 (f32) and in scientific notation (1.5e-7, 1e+16)
// beyond. `buf` must hold kMaxFloatText bytes; returns the length.
inline constexpr std::size_t kMaxFloatText = 32;
std::size_t format_f32(char* buf, float v) noexcept;
std::size_t format_f64(char* buf, double v) noexcept;
std::string float_text(float v);
std::string float_text(double v);

// A JSON reading error: the message, and the line (from 1) and column (bytes
// since the line's start) where it was found.
struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // "{message} at line {line} column {column}"
  std::string text() const;
  bool operator==(const JsonError&) const = default;
};

// Appends compact JSON to one growable buffer.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) noexcept : out_(out) {}

  void put(char c) { out_.push_back(c); }
  // `"key":`. Keys are field names, which never need escapes.
  void key(std::string_view k) {
    out_.push_back('"');
    out_.append(k);
    out_.append("\":", 2);
  }
  void write_null() { out_.append("null", 4); }
  void write_bool(bool v) { v ? out_.append("true", 4) : out_.append("false", 5); }
  void write_u64(std::uint64_t v);
  void write_i64(std::int64_t v);
  void write_f32(float v);
  void write_f64(double v);
  void write_string(std::string_view s);
  // Whole JSON arrays of numbers.
  void write_seq(const float* p, std::size_t n);
  void write_seq(const double* p, std::size_t n);
  void write_seq(const std::uint8_t* p, std::size_t n);

 private:
  std::string& out_;
};

// Pull reader over one JSON text. Each read either succeeds or records the
// first error, after which the caller stops and takes it with take_error().
class JsonReader {
 public:
  // Containers may nest this deep; one more level fails.
  static constexpr int kNestingAllowance = 128;

  explicit JsonReader(std::string_view in) noexcept;

  // Skips whitespace; the next byte, or -1 at the end of the input.
  int peek() noexcept;

  bool read_uint(std::uint64_t max, const Expect& e, std::uint64_t& out);
  bool read_int(std::int64_t min, std::int64_t max, const Expect& e, std::int64_t& out);
  bool read_f32(float& out);
  bool read_f64(double& out);
  bool read_bool(bool& out);
  bool read_string(std::string& out);
  // Consumes a null and sets is_null; leaves any other value in place.
  bool read_null(bool& is_null);

  // Opens a record: '[' or '{' (consumed, one nesting unit taken), or 0
  // after an error; anything else is an invalid-type error against `e`.
  int begin_record(const Expect& e);
  // Opens a sequence ('['); anything else is an invalid-type error.
  bool begin_seq(const Expect& e);
  // Before each element: 1 when one follows, 0 at ']', -1 after an error.
  int next_element(bool& first);
  // Closes a sequence or positional record (after N elements the array must
  // end) and gives the nesting unit back. Returns ok && closed cleanly.
  bool end_seq(bool ok);
  // Before each member: 1 with the key text (escapes resolved; valid until
  // the next read), 0 at '}', -1 after an error.
  int next_key(bool& first, std::string_view& key);
  bool colon();
  bool end_object(bool ok);
  // Reads and discards any value, within the nesting allowance.
  bool skip_value();

  bool fail_invalid_length(std::size_t n, const Expect& e);
  bool fail_missing_field(std::string_view key);
  bool fail_duplicate_field(std::string_view key);

  // After the top-level value only whitespace may follow.
  bool finish();
  JsonError take_error();

 private:
  struct Number;

  bool error_at(std::string msg, const char* at);
  bool peek_error(std::string msg);
  bool error_here(std::string msg);
  bool custom(std::string msg);
  void fix() noexcept;
  bool enter();
  bool ident(std::string_view rest);
  bool invalid_type(const Expect& e);
  bool scan_number(Number& n, bool want_value);
  bool convert_double(Number& n);
  bool number_error(const Number& n, const Expect& e);
  bool parse_string(std::string& out);
  bool parse_string_view(std::string_view& out);
  bool parse_escape(std::string& out);
  bool hex4(std::uint32_t& out);

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = kNestingAllowance;
  bool failed_ = false;
  bool positioned_ = false;
  const char* err_pos_ = nullptr;
  std::string err_msg_;
  std::string scratch_;
};

// Loops over a container that the reader has opened, for the record and
// sequence readers here and for readers of hand-made documents.

// Reads the elements of a sequence opened with begin_seq, each with
// `element()`, and closes it. True when all were read and it closed cleanly.
template <class F>
bool read_seq_elements(JsonReader& r, F&& element) {
  bool first = true;
  int has = 0;
  while ((has = r.next_element(first)) > 0) {
    if (!element()) return r.end_seq(false);
  }
  return r.end_seq(has == 0);
}

// Walks the members of an object opened with begin_record up to its '}'; the
// caller closes it with end_object. `member(key)` reads the colon and the
// value after each key. False after an error.
template <class F>
bool read_object_members(JsonReader& r, F&& member) {
  bool first = true;
  for (;;) {
    std::string_view key;
    const int has = r.next_key(first, key);
    if (has <= 0) return has == 0;
    if (!member(key)) return false;
  }
}

// read_object_members for a record with a field table (entries with a
// `name`): `index_of(key)` gives the field of a key, or N for a key whose
// value is skipped, and `read_field(i)` reads field i's value. Sets seen[i]
// for each field met; one met twice is a duplicate under its table name.
template <class Field, std::size_t N, class IndexOf, class ReadField>
bool read_record_members(JsonReader& r, const Field (&fields)[N], bool (&seen)[N], IndexOf&& index_of,
                         ReadField&& read_field) {
  return read_object_members(r, [&](std::string_view key) {
    const std::size_t index = index_of(key);
    if (index < N && seen[index]) return r.fail_duplicate_field(fields[index].name);
    if (!r.colon()) return false;
    if (index >= N) return r.skip_value();
    seen[index] = true;
    return read_field(index);
  });
}

namespace json_detail {

template <class T>
void write(JsonWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.write_bool(v);
  } else if constexpr (is_unsigned_kind_v<T>) {
    w.write_u64(v);
  } else if constexpr (is_signed_kind_v<T>) {
    w.write_i64(v);
  } else if constexpr (std::is_same_v<T, sc::f32>) {
    w.write_f32(v);
  } else if constexpr (std::is_same_v<T, sc::f64>) {
    w.write_f64(v);
  } else if constexpr (std::is_same_v<T, sc::String>) {
    w.write_string(v);
  } else if constexpr (sc::IsVec<T>::value || sc::IsArr<T>::value) {
    using E = std::remove_cvref_t<decltype(*v.data())>;
    if constexpr (std::is_same_v<E, sc::f32> || std::is_same_v<E, sc::f64> || std::is_same_v<E, sc::u8>) {
      w.write_seq(v.data(), v.size());
    } else {
      w.put('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) w.put(',');
        first = false;
        write(w, e);
      }
      w.put(']');
    }
  } else if constexpr (sc::IsOpt<T>::value) {
    if (v) write(w, *v);
    else w.write_null();
  } else {
    static_assert(sc::Record<T>, "no JSON form for this type");
    w.put('{');
    bool first = true;
    sc::RecordTraits<T>::visit(v, [&](const sc::FieldInfo& f, const auto& m) {
      if (!first) w.put(',');
      first = false;
      w.key(f.name);
      write(w, m);
    });
    w.put('}');
  }
}

template <class T>
bool read(JsonReader& r, T& v);

template <class V>
bool read_element(JsonReader& r, V& vec) {
  if constexpr (std::is_same_v<typename V::value_type, bool>) {
    bool b;
    if (!read(r, b)) return false;
    vec.push_back(b);
    return true;
  } else {
    return read(r, vec.emplace_back());
  }
}

template <sc::Record T>
bool read_field_at(JsonReader& r, T& v, std::size_t index) {
  bool ok = true;
  std::size_t i = 0;
  sc::RecordTraits<T>::visit(v, [&](const sc::FieldInfo&, auto& m) {
    if (i++ == index) ok = read(r, m);
  });
  return ok;
}

template <sc::Record T>
bool read_record(JsonReader& r, T& v) {
  constexpr std::size_t kN = sc::field_count_v<T>;
  const int form = r.begin_record(struct_expect<T>());
  if (form == 0) return false;
  bool ok = true;
  if (form == '[') {
    bool first = true;
    std::size_t i = 0;
    sc::RecordTraits<T>::visit(v, [&](const sc::FieldInfo&, auto& m) {
      if (!ok) return;
      const int has = r.next_element(first);
      if (has < 0) ok = false;
      else if (has == 0) ok = r.fail_invalid_length(i, positional_expect<T>());
      else ok = read(r, m);
      ++i;
    });
    return r.end_seq(ok);
  }
  bool seen[kN] = {};
  ok = read_record_members(
      r, sc::RecordTraits<T>::kFields, seen, [](std::string_view key) { return field_index<T>(key); },
      [&](std::size_t index) { return read_field_at(r, v, index); });
  if (ok) {
    // The first field not met, in declaration order; an absent optional
    // field is simply empty.
    std::size_t i = 0;
    sc::RecordTraits<T>::visit(v, [&](const sc::FieldInfo& f, auto& m) {
      if (ok && !seen[i]) {
        if constexpr (sc::IsOpt<std::remove_cvref_t<decltype(m)>>::value) m.reset();
        else ok = r.fail_missing_field(f.name);
      }
      ++i;
    });
  }
  return r.end_object(ok);
}

template <class T>
bool read(JsonReader& r, T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return r.read_bool(v);
  } else if constexpr (is_unsigned_kind_v<T>) {
    static constexpr Expect kE = scalar_expect<T>();
    std::uint64_t x;
    if (!r.read_uint(std::numeric_limits<T>::max(), kE, x)) return false;
    v = static_cast<T>(x);
    return true;
  } else if constexpr (is_signed_kind_v<T>) {
    static constexpr Expect kE = scalar_expect<T>();
    std::int64_t x;
    if (!r.read_int(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), kE, x)) return false;
    v = static_cast<T>(x);
    return true;
  } else if constexpr (std::is_same_v<T, sc::f32>) {
    return r.read_f32(v);
  } else if constexpr (std::is_same_v<T, sc::f64>) {
    return r.read_f64(v);
  } else if constexpr (std::is_same_v<T, sc::String>) {
    return r.read_string(v);
  } else if constexpr (sc::IsVec<T>::value) {
    if (!r.begin_seq(kExpectSequence)) return false;
    v.clear();
    return read_seq_elements(r, [&] { return read_element(r, v); });
  } else if constexpr (sc::IsArr<T>::value) {
    static constexpr Expect kE = array_expect(sc::IsArr<T>::size);
    if (!r.begin_seq(kE)) return false;
    bool first = true;
    bool ok = true;
    for (std::size_t i = 0; ok && i < v.size(); ++i) {
      const int has = r.next_element(first);
      if (has < 0) ok = false;
      else if (has == 0) ok = r.fail_invalid_length(i, kE);
      else ok = read(r, v[i]);
    }
    return r.end_seq(ok);
  } else if constexpr (sc::IsOpt<T>::value) {
    bool is_null;
    if (!r.read_null(is_null)) return false;
    if (is_null) {
      v.reset();
      return true;
    }
    return read(r, v.emplace());
  } else {
    static_assert(sc::Record<T>, "no JSON form for this type");
    return read_record(r, v);
  }
}

}  // namespace json_detail

// Appends the compact JSON text of v to out.
template <class T>
void encode_json_append(const T& v, std::string& out) {
  JsonWriter w(out);
  json_detail::write(w, v);
}

// The compact JSON text of v, in a buffer that starts with the given
// capacity. Never fails.
template <class T>
std::string encode_json(const T& v, std::size_t initial_capacity = 0) {
  std::string out;
  out.reserve(initial_capacity);
  encode_json_append(v, out);
  return out;
}

// Reads one T from a whole JSON text; whitespace may surround it.
template <class T>
kivo::Result<T, JsonError> decode_json(std::string_view text) {
  JsonReader r(text);
  T v{};
  if (!json_detail::read(r, v) || !r.finish()) return kivo::err(r.take_error());
  return v;
}

template <class T>
kivo::Result<T, JsonError> decode_json(std::span<const std::uint8_t> bytes) {
  return decode_json<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The instances for the catalogue's types are compiled once, in the library.
#define KIVO_CODEC_INSTANCE(T)                                                 \
  extern template void encode_json_append<T>(const T&, std::string&);          \
  extern template std::string encode_json<T>(const T&, std::size_t);           \
  extern template kivo::Result<T, JsonError> decode_json<T>(std::string_view); \
  extern template kivo::Result<T, JsonError> decode_json<T>(std::span<const std::uint8_t>);
#include "kivo_core/codec/instances.inc"
#undef KIVO_CODEC_INSTANCE

}  // namespace kivo_core::codec
