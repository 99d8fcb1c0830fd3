// SdkError: the one error type of the SDK. Every operation of the manager, the
// device handle, the subscription hub and the features built on them returns
// its result or an SdkError.
//
// The variants, their payloads, display texts and C statuses are declared once,
// in sdk_error.def, in their fixed order (0 to 29). Each variant is a small
// struct in kivo_sdk::sdk_error, also reachable as SdkError::Name:
//
//   return kivo::err(SdkError{SdkError::PathNotFound{"joint/states"}});
//   return kivo::err(SdkError::Internal{"..."});      // converts implicitly
//
// to_string() gives the display text, which the host finally reads as the last
// error; debug_string() names the variant and its payload:
// `SchemaMismatch { expected: 261, actual: 32769, path: "joint/states" }`,
// `Internal("...")`, `Disconnected`.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kivo_client/error.hpp"
#include "kivo_sdk/error/status.hpp"
#include "kivo_sdk/types/handedness.hpp"

namespace kivo_sdk {

namespace sdk_error {

#define KIVO_SDK_NO_FIELDS
#define KIVO_SDK_FIELD(type, name) type name;
#define KIVO_SDK_TEXT(name) std::string name;
#define KIVO_SDK_ERROR(Name, status, fields, ...) \
  struct Name {                                   \
    fields                                        \
    bool operator==(const Name&) const = default; \
  };
#include "kivo_sdk/error/sdk_error.def"
#undef KIVO_SDK_ERROR
#undef KIVO_SDK_TEXT
#undef KIVO_SDK_FIELD
#undef KIVO_SDK_NO_FIELDS

#define KIVO_SDK_ERROR(Name, ...) Name,
// The variants in declaration order (the trailing std::monostate is never
// held; it only absorbs the last comma).
using Variant = std::variant<
#include "kivo_sdk/error/sdk_error.def"
    std::monostate>;
#undef KIVO_SDK_ERROR

}  // namespace sdk_error

class SdkError {
 public:
#define KIVO_SDK_ERROR(Name, ...) using Name = sdk_error::Name;
#include "kivo_sdk/error/sdk_error.def"
#undef KIVO_SDK_ERROR

  // Number of variants.
  static constexpr std::size_t kVariantCount = std::variant_size_v<sdk_error::Variant> - 1;

  template <class V>
    requires(!std::is_same_v<std::remove_cvref_t<V>, std::monostate> &&
             std::is_constructible_v<sdk_error::Variant, V &&> &&
             !std::is_same_v<std::remove_cvref_t<V>, SdkError>)
  SdkError(V&& v) : v_(std::forward<V>(v)) {}

  // A device-client error as the SDK reports it: the client's failures keep
  // their meaning where the SDK has a variant for them, the rest travel as
  // Internal with the client error's display text.
  static SdkError from_client_error(kivo_client::ClientError e);

  template <class V>
  bool is() const noexcept {
    return std::holds_alternative<V>(v_);
  }
  template <class V>
  const V* get_if() const noexcept {
    return std::get_if<V>(&v_);
  }
  const sdk_error::Variant& variant() const noexcept { return v_; }
  // Position of the variant in declaration order, 0 to 29.
  std::size_t index() const noexcept { return v_.index(); }
  // The variant's name, e.g. "PathNotFound".
  std::string_view name() const noexcept;

  std::string to_string() const;
  std::string debug_string() const;

  bool operator==(const SdkError&) const = default;

 private:
  sdk_error::Variant v_;
};

// The C interface's status for an error: by variant as declared, except that
// ExecuteError with code 0x4103 of the operation "calibrate" or
// "calibrate_tactile" is a cancelled run (ErrCancelled).
SdkStatus status_from_sdk_error(const SdkError& e) noexcept;

}  // namespace kivo_sdk

// fmt::format("{}", error) gives the display text.
template <>
struct fmt::formatter<kivo_sdk::SdkError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kivo_sdk::SdkError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
