// ErrorValue: the common base of the error types declared from a .def list
// (see README.md in this folder): one variant of a closed set, compared by
// value.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace kivo_core::error_def {

// std::variant<Rest...> of a list written as `void, A, B, ...` (so that each
// entry of a .def can expand to ", Name").
template <class First, class... Rest>
struct VariantOfRest {
  using type = std::variant<Rest...>;
};

template <class VariantT>
class ErrorValue;

template <class... Alts>
class ErrorValue<std::variant<Alts...>> {
 public:
  using Variant = std::variant<Alts...>;
  static constexpr std::size_t kVariantCount = sizeof...(Alts);

  template <class V>
  requires(std::is_same_v<std::remove_cvref_t<V>, Alts> || ...) ErrorValue(V&& v) : v_(std::forward<V>(v)) {}

  template <class V>
  bool is() const noexcept {
    return std::holds_alternative<V>(v_);
  }
  template <class V>
  const V* get_if() const noexcept {
    return std::get_if<V>(&v_);
  }
  template <class V>
  V* get_if() noexcept {
    return std::get_if<V>(&v_);
  }
  const Variant& variant() const noexcept { return v_; }
  Variant& variant() noexcept { return v_; }
  // Position of the variant in declaration order.
  std::size_t index() const noexcept { return v_.index(); }

  bool operator==(const ErrorValue&) const = default;

 private:
  Variant v_;
};

}  // namespace kivo_core::error_def

// fmt::format("{}", error) gives an error type's display text, its to_string().
template <class T>
requires std::is_base_of_v<kivo_core::error_def::ErrorValue<typename T::Variant>, T>
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const T& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
