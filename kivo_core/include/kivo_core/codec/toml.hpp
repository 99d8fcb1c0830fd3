// TOML value trees (toml++) of records and scalars: the SDK parameter store
// keeps SDK-owned parameters as TOML values, builds them from records on SET
// and rebuilds records from them on GET.
//
// Reading: a record from a table (by key; unknown keys ignored; every field
// required) or from an array (fields in declaration order); integers must fit
// the field's kind; float fields take floats and integers; a date or time is
// offered as its text. Building: a record becomes a table, vectors and arrays
// become arrays, integers TOML integers, floats TOML floats (float32 widened,
// NaN without its sign bit).
#pragma once

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <toml++/toml.h>

#include "kivo_core/codec/kinds.hpp"
#include "kivo_core/result.hpp"

namespace kivo_core::codec {

namespace toml_detail {

// A conversion error with the keys of the tables it was raised in, outermost
// first.
struct Error {
  std::string message;
  std::vector<std::string> keys;

  // The message, then " for key `a.b`" when it was raised inside a table.
  std::string text() const;
};

bool invalid_type(Error& err, const toml::node& n, const Expect& e);
bool invalid_int_value(Error& err, std::int64_t v, const Expect& e);
bool invalid_length(Error& err, std::size_t n, const Expect& e);
bool too_many_elements(Error& err, std::size_t n);
bool missing_field(Error& err, std::string_view key);
// Text of a date, time or date-time node; empty for other nodes.
std::string date_text(const toml::node& n);

template <class T>
bool read(const toml::node& n, T& v, Error& err);

template <sc::Record T>
bool read_record(const toml::node& n, T& v, Error& err) {
  constexpr std::size_t kN = sc::field_count_v<T>;
  if (const toml::array* arr = n.as_array()) {
    bool ok = true;
    std::size_t i = 0;
    sc::RecordTraits<T>::visit(v, [&](const sc::FieldInfo&, auto& m) {
      if (!ok) return;
      if (i >= arr->size()) ok = invalid_length(err, i, positional_expect<T>());
      else ok = read(*arr->get(i), m, err);
      ++i;
    });
    if (ok && arr->size() > kN) ok = too_many_elements(err, arr->size());
    return ok;
  }
  const toml::table* tbl = n.as_table();
  if (tbl == nullptr) return invalid_type(err, n, struct_expect<T>());
  bool seen[kN] = {};
  for (auto&& entry : *tbl) {
    const toml::key& key = entry.first;
    const toml::node& value = entry.second;
    const std::size_t index = field_index<T>(key.str());
    if (index == kN) continue;
    seen[index] = true;
    bool ok = true;
    std::size_t i = 0;
    sc::RecordTraits<T>::visit(v, [&](const sc::FieldInfo&, auto& m) {
      if (i++ == index) ok = read(value, m, err);
    });
    if (!ok) {
      err.keys.insert(err.keys.begin(), std::string(key.str()));
      return false;
    }
  }
  bool ok = true;
  std::size_t i = 0;
  sc::RecordTraits<T>::visit(v, [&](const sc::FieldInfo& f, auto& m) {
    if (ok && !seen[i]) {
      if constexpr (sc::IsOpt<std::remove_cvref_t<decltype(m)>>::value) m.reset();
      else ok = missing_field(err, f.name);
    }
    ++i;
  });
  return ok;
}

template <class T>
bool read(const toml::node& n, T& v, Error& err) {
  if constexpr (std::is_same_v<T, bool>) {
    const auto* b = n.as_boolean();
    if (b == nullptr) return invalid_type(err, n, scalar_expect<T>());
    v = b->get();
    return true;
  } else if constexpr (is_unsigned_kind_v<T> || is_signed_kind_v<T>) {
    const auto* i = n.as_integer();
    if (i == nullptr) return invalid_type(err, n, scalar_expect<T>());
    const std::int64_t x = i->get();
    if constexpr (is_unsigned_kind_v<T>) {
      if (x < 0 || static_cast<std::uint64_t>(x) > std::numeric_limits<T>::max()) {
        return invalid_int_value(err, x, scalar_expect<T>());
      }
    } else {
      if (x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max()) {
        return invalid_int_value(err, x, scalar_expect<T>());
      }
    }
    v = static_cast<T>(x);
    return true;
  } else if constexpr (is_float_kind_v<T>) {
    if (const auto* f = n.as_floating_point()) {
      v = static_cast<T>(f->get());
      return true;
    }
    if (const auto* i = n.as_integer()) {
      v = static_cast<T>(i->get());
      return true;
    }
    return invalid_type(err, n, scalar_expect<T>());
  } else if constexpr (std::is_same_v<T, sc::String>) {
    if (const auto* s = n.as_string()) {
      v = s->get();
      return true;
    }
    if (n.is_date() || n.is_time() || n.is_date_time()) {
      v = date_text(n);
      return true;
    }
    return invalid_type(err, n, scalar_expect<T>());
  } else if constexpr (sc::IsVec<T>::value) {
    const toml::array* arr = n.as_array();
    if (arr == nullptr) return invalid_type(err, n, kExpectSequence);
    v.clear();
    v.reserve(arr->size());
    for (const toml::node& e : *arr) {
      typename T::value_type x{};
      if (!read(e, x, err)) return false;
      v.push_back(std::move(x));
    }
    return true;
  } else if constexpr (sc::IsArr<T>::value) {
    static constexpr Expect kE = array_expect(sc::IsArr<T>::size);
    const toml::array* arr = n.as_array();
    if (arr == nullptr) return invalid_type(err, n, kE);
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i >= arr->size()) return invalid_length(err, i, kE);
      if (!read(*arr->get(i), v[i], err)) return false;
    }
    if (arr->size() > v.size()) return too_many_elements(err, arr->size());
    return true;
  } else if constexpr (sc::IsOpt<T>::value) {
    return read(n, v.emplace(), err);
  } else {
    static_assert(sc::Record<T>, "no TOML form for this type");
    return read_record(n, v, err);
  }
}

template <class T>
struct NodeOf {
  using type = std::conditional_t<
      std::is_same_v<T, bool>, toml::value<bool>,
      std::conditional_t<is_unsigned_kind_v<T> || is_signed_kind_v<T>, toml::value<std::int64_t>,
                         std::conditional_t<is_float_kind_v<T>, toml::value<double>,
                                            std::conditional_t<std::is_same_v<T, sc::String>, toml::value<std::string>,
                                                               toml::table>>>>;
};
template <class T>
struct NodeOf<std::vector<T>> {
  using type = toml::array;
};
template <class T, std::size_t N>
struct NodeOf<std::array<T, N>> {
  using type = toml::array;
};
template <class T>
struct NodeOf<std::optional<T>> : NodeOf<T> {};

template <class T>
bool build(const T& v, typename NodeOf<T>::type& out, std::string& err) {
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, sc::String>) {
    out = typename NodeOf<T>::type(v);
    return true;
  } else if constexpr (is_unsigned_kind_v<T> || is_signed_kind_v<T>) {
    if constexpr (std::is_same_v<T, sc::u64>) {
      if (v > static_cast<sc::u64>(std::numeric_limits<std::int64_t>::max())) {
        err = "out-of-range value for u64 type";
        return false;
      }
    }
    out = toml::value<std::int64_t>(static_cast<std::int64_t>(v));
    return true;
  } else if constexpr (is_float_kind_v<T>) {
    const double d = static_cast<double>(v);
    out = toml::value<double>(std::isnan(d) ? std::fabs(d) : d);
    return true;
  } else if constexpr (sc::IsVec<T>::value || sc::IsArr<T>::value) {
    using E = typename T::value_type;
    for (const auto& e : v) {
      if constexpr (sc::IsOpt<E>::value) {
        if (!e) {
          err = "unsupported None value";
          return false;
        }
        typename NodeOf<E>::type x;
        if (!build(*e, x, err)) return false;
        out.push_back(std::move(x));
      } else {
        typename NodeOf<E>::type x;
        if (!build(static_cast<const E&>(e), x, err)) return false;
        out.push_back(std::move(x));
      }
    }
    return true;
  } else {
    static_assert(sc::Record<T>, "no TOML form for this type");
    bool ok = true;
    sc::RecordTraits<T>::visit(v, [&](const sc::FieldInfo& f, const auto& m) {
      using M = std::remove_cvref_t<decltype(m)>;
      if (!ok) return;
      if constexpr (sc::IsOpt<M>::value) {
        if (!m) return;  // an empty optional field is left out
        typename NodeOf<M>::type x;
        ok = build(*m, x, err);
        if (ok) out.insert_or_assign(f.name, std::move(x));
      } else {
        typename NodeOf<M>::type x;
        ok = build(m, x, err);
        if (ok) out.insert_or_assign(f.name, std::move(x));
      }
    });
    return ok;
  }
}

}  // namespace toml_detail

// The TOML node type that to_toml builds for T: toml::table for records,
// toml::array for vectors and arrays, toml::value<...> for scalars and texts.
template <class T>
using toml_node_t = typename toml_detail::NodeOf<T>::type;

// Converts a TOML value into T, or gives the error text.
template <class T>
kivo::Result<T, std::string> from_toml(const toml::node& n) {
  T v{};
  toml_detail::Error err;
  if (!toml_detail::read(n, v, err)) return kivo::err(err.text());
  return v;
}

// Builds the TOML value of v; fails only for a u64 beyond the TOML integer
// range or an empty optional inside an array.
template <class T>
kivo::Result<toml_node_t<T>, std::string> to_toml(const T& v) {
  static_assert(!sc::IsOpt<T>::value, "an optional value has no TOML form of its own");
  toml_node_t<T> out;
  std::string err;
  if (!toml_detail::build(v, out, err)) return kivo::err(std::move(err));
  return out;
}

// The text of a TOML document as files of the SDK hold it: toml++'s layout,
// every string as a basic string ("...", escaped where it must be). toml++
// writes some strings in its literal and multi-line forms so that they read
// back otherwise or not at all (a line break and three apostrophes in one
// string, a string that starts with a line break): a file written from what
// was read would lose or change them. A text that still would not read back
// as written (toml++ quotes a key holding an apostrophe so that it does not
// parse) is refused, with the reason.
kivo::Result<std::string, std::string> toml_document_text(const toml::table& table);

}  // namespace kivo_core::codec
