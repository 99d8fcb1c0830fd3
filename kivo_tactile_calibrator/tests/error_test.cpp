/*
 * Pins the wording of the calibrator's errors and the order of their variants. One table is
 * checked for the plain text and the variant index, a second test for the debug form with its
 * field names. System messages are taken from the error code at run time, because their wording
 * depends on the platform.
 */
#include "kivo_tactile_calibrator/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace kivo_tactile_calibrator {
namespace {

const std::error_code kNotFound{ENOENT, std::generic_category()};

TEST(TactileCalibratorErrorTexts, EachVariantInItsPlace) {
  const std::string nf = kNotFound.message();
  const std::pair<TactileCalibratorError, std::string> cases[] = {
      {TactileCalibratorError::InvalidBag{"t len 1 != frames 2"}, "invalid calibration bag: t len 1 != frames 2"},
      {TactileCalibratorError::ModelLoad{"/m/dir", "model publication is incomplete"},
       "contact model load failed at /m/dir: model publication is incomplete"},
      {TactileCalibratorError::ModelParse{"eof"}, "model parse: eof"},
      {TactileCalibratorError::Unsupported{"v2"}, "unsupported: v2"},
      {TactileCalibratorError::Contract{"744"}, "contract violation: 744"},
      {TactileCalibratorError::Train{"no bags provided"}, "training failed: no bags provided"},
      {TactileCalibratorError::TrainingCancelled{}, "training cancelled"},
      {TactileCalibratorError::Io{kNotFound}, nf},
      {TactileCalibratorError::IoCtx{"inspect /x.bag", kNotFound}, "inspect /x.bag: " + nf},
  };
  // The row number is the expected index, from InvalidBag at 0 to IoCtx at 8, so the rows must
  // follow the order of the variants; a new variant needs its row at the same place.
  std::size_t index = 0;
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.to_string(), text);
    EXPECT_EQ(error.index(), index++);
  }
}

TEST(TactileCalibratorErrorTexts, DebugFormNamesFields) {
  EXPECT_EQ(TactileCalibratorError(TactileCalibratorError::TrainingCancelled{}).debug_string(), "TrainingCancelled");
  EXPECT_EQ(TactileCalibratorError(TactileCalibratorError::Train{"x"}).debug_string(), R"(Train("x"))");
  EXPECT_EQ(TactileCalibratorError(TactileCalibratorError::ModelLoad{"/m", "gone"}).debug_string(),
            R"(ModelLoad { path: "/m", reason: "gone" })");
  // Doubled braces are how fmt writes a literal brace; the expected text has single ones.
  EXPECT_EQ(TactileCalibratorError(TactileCalibratorError::IoCtx{"ctx", kNotFound}).debug_string(),
            fmt::format(R"(IoCtx {{ context: "ctx", source: Os {{ code: {}, message: "{}" }} }})", ENOENT,
                        kNotFound.message()));
}

}  // namespace
}  // namespace kivo_tactile_calibrator
