// RecordingError: the one error type of the recording engine. Every fallible
// operation of the engine (admitting a channel, starting, receiving, encoding,
// stopping, pausing) ends with its result or with one RecordingError.
//
// The 14 variants, their payloads, display texts and C statuses are declared
// once, in recording_error.def, in their fixed order. The error owns its
// payload and refers to nothing else, so it moves freely between threads.
//
//   return kivo::err(RecordingError::DuplicateChannel{name});
//   status_from_recording_error(e);   // the C status, e.g. ErrInvalidArg
//
// Errors nest as text: an error that ends a later operation is carried as its
// display text, so a text can carry two prefixes ("MCAP finish error: MCAP
// write error: ...").
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "kivo_core/error_def/error_value.hpp"
#include "kivo_mcap/error.hpp"
#include "kivo_sdk/error/sdk_error.hpp"
#include "kivo_sdk/error/status.hpp"

namespace kivo_recording {

#define KIVO_ERROR_DEF "kivo_recording/error/recording_error.def"
#define KIVO_ERROR_NS recording_error
#define KIVO_ERROR_CLASS RecordingError
#include "kivo_core/error_def/variants.inc"

class RecordingError : public kivo_core::error_def::ErrorValue<recording_error::Variant> {
 public:
#include "kivo_core/error_def/class_members.inc"

  // An SDK error of a typed subscription or observation, held unchanged.
  static RecordingError from_sdk(kivo_sdk::SdkError e);
  // An operating-system error on the output file.
  static RecordingError from_os_error(int os_error);
  // An MCAP writer error, as its error chain text.
  static RecordingError from_mcap(const kivo_mcap::McapError& e);
};

// The C interface's status for the error.
kivo_sdk::SdkStatus status_from_recording_error(const RecordingError& e) noexcept;

// A path's bytes read as UTF-8, each invalid sequence shown as U+FFFD.
std::string lossy_path_text(const std::filesystem::path& path);

}  // namespace kivo_recording
