// TactileCalibratorError: the one error of the tactile contact model, its
// calibration bags and model files. The variants and their display texts are
// declared once, in error/tactile_calibrator_error.def; I/O errors are the
// platform's std::error_code, displayed with its message.
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "kivo_core/error_def/error_value.hpp"
#include "kivo_core/result.hpp"

namespace kivo_tactile_calibrator {

#define KIVO_ERROR_DEF "kivo_tactile_calibrator/error/tactile_calibrator_error.def"
#define KIVO_ERROR_NS tactile_calibrator_error
#define KIVO_ERROR_CLASS TactileCalibratorError
#include "kivo_core/error_def/type.inc"

template <class T>
using TactileResult = kivo::Result<T, TactileCalibratorError>;

// The failures most of the component returns, ready for a `return`.
inline kivo::Err<TactileCalibratorError> model_parse_error(std::string text) {
  return kivo::Err{TactileCalibratorError{TactileCalibratorError::ModelParse{std::move(text)}}};
}
inline kivo::Err<TactileCalibratorError> contract_error(std::string text) {
  return kivo::Err{TactileCalibratorError{TactileCalibratorError::Contract{std::move(text)}}};
}

}  // namespace kivo_tactile_calibrator
