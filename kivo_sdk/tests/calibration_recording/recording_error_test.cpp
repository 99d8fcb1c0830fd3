// The recording error's variants in their fixed order, with their texts.
#include "kivo_sdk/calibration_recording/recording_error.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace kivo_sdk::calibration_recording {
namespace {

// A row's position in the table is the index its variant must have, so the rows can't be reordered
// freely.
TEST(CalibrationRecordingErrorTest, TextsInOrder) {
  const struct {
    CalibrationRecordingError error;
    std::string text;
  } cases[] = {
      {CalibrationRecordingError::Io{"disk full"}, "calibration recording I/O error: disk full"},
      {CalibrationRecordingError::Mcap{"bad chunk"}, "calibration recording MCAP error: bad chunk"},
      {CalibrationRecordingError::Json{"invalid UTF-8"}, "calibration recording JSON error: invalid UTF-8"},
      {CalibrationRecordingError::Protocol{"no step"}, "calibration recording protocol error: no step"},
  };
  // A variant added without a row here fails the test. It is an ASSERT because the loop's index
  // checks mean little with a table of the wrong length.
  ASSERT_EQ(std::size(cases), CalibrationRecordingError::kVariantCount);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].text);
    EXPECT_EQ(cases[i].error.index(), i);
    EXPECT_EQ(cases[i].error.to_string(), cases[i].text);
    // The fmt formatter must give the same text as to_string, so logs and messages agree.
    EXPECT_EQ(fmt::format("{}", cases[i].error), cases[i].text);
  }
}

TEST(CalibrationRecordingErrorTest, IoErrorCarriesTheSystemText) {
  const auto e = io_error(ENOENT);
  ASSERT_TRUE(e.is<CalibrationRecordingError::Io>());
  // The expected text is built from the system's own message for ENOENT, since its wording can
  // differ between platforms. The number follows in brackets.
  EXPECT_EQ(e.to_string(), fmt::format("calibration recording I/O error: {} (os error {})",
                                       std::system_category().message(ENOENT), ENOENT));
}

}  // namespace
}  // namespace kivo_sdk::calibration_recording
