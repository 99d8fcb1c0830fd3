// FlashLogExportError: why an export of the second-generation hand's flash
// log failed. The variants and their display texts are declared once, in
// export_error.def.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "kivo_core/error_def/error_value.hpp"
#include "kivo_sdk/error/sdk_error.hpp"

namespace kivo_sdk::flashlog {

#define KIVO_ERROR_DEF "kivo_sdk/flashlog/export_error.def"
#define KIVO_ERROR_NS export_error
#define KIVO_ERROR_CLASS FlashLogExportError
#include "kivo_core/error_def/variants.inc"

class FlashLogExportError : public kivo_core::error_def::ErrorValue<export_error::Variant> {
 public:
#include "kivo_core/error_def/class_members.inc"

  // An SDK error of a device request, embedded.
  FlashLogExportError(SdkError e) : FlashLogExportError(Sdk{std::move(e)}) {}
};

}  // namespace kivo_sdk::flashlog
