/*
 * Checks the texts that two error types print, the size limit on algorithm data, and the helper
 * that wraps a calibration message in an SDK error. Two tests hand a table of errors and expected
 * texts to one template, which compares an error's index with its row number, so the rows must
 * follow the order of the variants. The wording of the system error is taken from the library at
 * start-up, which keeps the expectations free of platform text.
 */
#include "kivo_sdk/feature_error/feature_errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

namespace kivo_sdk::feature_error {
namespace {

using kivo_core::codec::PostcardError;

const std::error_code kNotFound = std::make_error_code(std::errc::no_such_file_or_directory);
// Built from the constant above it, which must stay defined first: within one source file, such
// globals are initialised in order of definition.
const std::string kNotFoundText = kNotFound.message();

template <class E>
struct Case {
  E error;
  std::string text;
};

// E must offer kVariantCount, index(), to_string() and an fmt formatter. Callers name E
// explicitly, since it can't be deduced from a nested brace list.
template <class E>
void expect_texts_in_order(const std::vector<Case<E>>& cases) {
  // A variant added without a row stops here, before the loop compares anything.
  ASSERT_EQ(cases.size(), E::kVariantCount);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].text);
    // Ties row to variant: the third row must hold the error with index 2, so swapped or repeated
    // rows fail even when their texts are right.
    EXPECT_EQ(cases[i].error.index(), i);
    EXPECT_EQ(cases[i].error.to_string(), cases[i].text);
    EXPECT_EQ(fmt::format("{}", cases[i].error), cases[i].text);
  }
}

TEST(FeatureErrorsTest, AlgorithmDataErrorTexts) {
  expect_texts_in_order<AlgorithmDataError>({
      {AlgorithmDataError::PostcardEncode{PostcardError::SerializeBufferFull},
       "postcard encode failed: " + std::string(kivo_core::codec::to_string(PostcardError::SerializeBufferFull))},
      {AlgorithmDataError::GzipEncode{kNotFound}, "gzip encode failed: " + kNotFoundText},
      {AlgorithmDataError::UnexpectedActionSet{"wave"}, "unexpected calibration action set: wave"},
      {AlgorithmDataError::TooLarge{}, "algorithm data event exceeds the 900 KiB soft limit"},
      {AlgorithmDataError::BlockingTask{"task cancelled"}, "blocking task failed: task cancelled"},
  });
}

// The bound is inclusive: 884 * 1024 = 905,216 bytes pass, and one byte more gives TooLarge.
TEST(FeatureErrorsTest, AlgorithmDataSizeLimitIs884KiB) {
  EXPECT_TRUE(AlgorithmDataError::check_json_size(0).ok());
  EXPECT_TRUE(AlgorithmDataError::check_json_size(905'216).ok());
  const auto too_large = AlgorithmDataError::check_json_size(905'217);
  ASSERT_FALSE(too_large.ok());
  EXPECT_TRUE(too_large.error().is<AlgorithmDataError::TooLarge>());
  EXPECT_EQ(too_large.error().to_string(), "algorithm data event exceeds the 900 KiB soft limit");
}

// The model path holds a space to pin that it is printed bare, without the quotes that streaming a
// std::filesystem::path would add. Io prints the system text alone, while IoCtx puts its context
// and a colon before it.
TEST(FeatureErrorsTest, TactileCalibratorErrorTexts) {
  expect_texts_in_order<TactileCalibratorError>({
      {TactileCalibratorError::InvalidBag{"empty"}, "invalid calibration bag: empty"},
      {TactileCalibratorError::ModelLoad{std::filesystem::path("/tmp/model dir") / "m.json", "missing"},
       "contact model load failed at /tmp/model dir/m.json: missing"},
      {TactileCalibratorError::ModelParse{"eof"}, "model parse: eof"},
      {TactileCalibratorError::Unsupported{"v3"}, "unsupported: v3"},
      {TactileCalibratorError::Contract{"rate"}, "contract violation: rate"},
      {TactileCalibratorError::Train{"nan loss"}, "training failed: nan loss"},
      {TactileCalibratorError::TrainingCancelled{}, "training cancelled"},
      {TactileCalibratorError::Io{kNotFound}, kNotFoundText},
      {TactileCalibratorError::IoCtx{"reading bag", kNotFound}, "reading bag: " + kNotFoundText},
  });
}

// Three shapes are pinned: a variant without data prints its bare name, one with a single value
// uses parentheses, and one with several fields names them in braces. Strings are quoted.
TEST(FeatureErrorsTest, TactileCalibratorDebugForm) {
  EXPECT_EQ(TactileCalibratorError(TactileCalibratorError::TrainingCancelled{}).debug_string(), "TrainingCancelled");
  EXPECT_EQ(TactileCalibratorError(TactileCalibratorError::Train{"x"}).debug_string(), R"(Train("x"))");
  EXPECT_EQ(TactileCalibratorError(TactileCalibratorError::ModelLoad{"/m", "gone"}).debug_string(),
            R"(ModelLoad { path: "/m", reason: "gone" })");
  // Doubled braces are fmt's escape for a literal brace; the two single pairs take the code and
  // the message.
  EXPECT_EQ(TactileCalibratorError(TactileCalibratorError::IoCtx{"ctx", kNotFound}).debug_string(),
            fmt::format(R"(IoCtx {{ context: "ctx", source: Os {{ code: {}, message: "{}" }} }})", kNotFound.value(),
                        kNotFoundText));
}

TEST(FeatureErrorsTest, CalibrateTactileInternalError) {
  EXPECT_EQ(calibrate_tactile_internal_error("epochs must be \u2265 1"),
            SdkError(SdkError::Internal{"calibrate_tactile: epochs must be \u2265 1"}));
  EXPECT_EQ(calibrate_tactile_internal_error("seconds_per_pose must be > 0").to_string(),
            "Internal error: calibrate_tactile: seconds_per_pose must be > 0");
  // An empty message still keeps the whole prefix, trailing space included.
  EXPECT_EQ(calibrate_tactile_internal_error("").to_string(), "Internal error: calibrate_tactile: ");
}

}  // namespace
}  // namespace kivo_sdk::feature_error
