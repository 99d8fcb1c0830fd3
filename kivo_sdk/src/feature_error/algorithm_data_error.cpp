/*
 * Builds the implementation of AlgorithmDataError from a shared include, which needs the three
 * macros set before it.
 */
#include "kivo_sdk/feature_error/feature_errors.hpp"

#include "kivo_core/error_def/debug_text.hpp"

namespace kivo_sdk::feature_error {

#define KIVO_ERROR_DEF "kivo_sdk/feature_error/algorithm_data_error.def"
#define KIVO_ERROR_NS algorithm_data_error
#define KIVO_ERROR_CLASS AlgorithmDataError
#include "kivo_core/error_def/type_impl.inc"

}  // namespace kivo_sdk::feature_error
