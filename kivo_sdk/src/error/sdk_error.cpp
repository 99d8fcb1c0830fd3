#include "kivo_sdk/error/sdk_error.hpp"

#include <fmt/ranges.h>

#include <array>

#include "error/debug_text.hpp"

namespace kivo_sdk {
namespace sdk_error {
namespace {

#define KIVO_SDK_FIRST_(text, ...) text

// Display text of each variant.
#define KIVO_SDK_ERROR(Name, status, fields, ...)                                      \
  static_assert(sizeof(KIVO_SDK_FIRST_(__VA_ARGS__)) > 1, #Name " has no display text"); \
  [[maybe_unused]] std::string display(const Name& e) {                                \
    (void)e;                                                                           \
    return fmt::format(__VA_ARGS__);                                                   \
  }
#include "kivo_sdk/error/sdk_error.def"
#undef KIVO_SDK_ERROR

// Debug form of each variant.
#define KIVO_SDK_NO_FIELDS
#define KIVO_SDK_FIELD(type, name) w.field(#name, e.name);
#define KIVO_SDK_TEXT(name) w.unnamed(e.name);
#define KIVO_SDK_ERROR(Name, status, fields, ...)    \
  [[maybe_unused]] std::string debug(const Name& e) { \
    detail::DebugWriter w(#Name);                    \
    (void)e;                                         \
    fields return std::move(w).finish();             \
  }
#include "kivo_sdk/error/sdk_error.def"
#undef KIVO_SDK_ERROR
#undef KIVO_SDK_TEXT
#undef KIVO_SDK_FIELD
#undef KIVO_SDK_NO_FIELDS

// C status of each variant, and its name.
#define KIVO_SDK_ERROR(Name, status, ...) \
  [[maybe_unused]] constexpr SdkStatus status_of(const Name&) noexcept { return SdkStatus::status; }
#include "kivo_sdk/error/sdk_error.def"
#undef KIVO_SDK_ERROR

constexpr std::array<std::string_view, SdkError::kVariantCount> kNames = {
#define KIVO_SDK_ERROR(Name, ...) #Name,
#include "kivo_sdk/error/sdk_error.def"
#undef KIVO_SDK_ERROR
};

#undef KIVO_SDK_FIRST_

}  // namespace
}  // namespace sdk_error

static_assert(SdkError::kVariantCount == 30, "SdkError has 30 variants in a fixed order");

std::string_view SdkError::name() const noexcept { return sdk_error::kNames[v_.index()]; }

std::string SdkError::to_string() const {
  return std::visit(
      [](const auto& e) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, std::monostate>) {
          return {};
        } else {
          return sdk_error::display(e);
        }
      },
      v_);
}

std::string SdkError::debug_string() const {
  return std::visit(
      [](const auto& e) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, std::monostate>) {
          return {};
        } else {
          return sdk_error::debug(e);
        }
      },
      v_);
}

SdkStatus status_from_sdk_error(const SdkError& e) noexcept {
  if (const auto* x = e.get_if<SdkError::ExecuteError>();
      x != nullptr && x->code == 0x4103 && (x->operation == "calibrate" || x->operation == "calibrate_tactile")) {
    return SdkStatus::ErrCancelled;
  }
  return std::visit(
      [](const auto& v) noexcept -> SdkStatus {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) {
          return SdkStatus::ErrInternal;
        } else {
          return sdk_error::status_of(v);
        }
      },
      e.variant());
}

}  // namespace kivo_sdk
