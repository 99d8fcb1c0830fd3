/*
 * Fixes what callers see of a RecordingError: its text, the SDK status it maps to, and the order
 * of its variants. One table drives the text and status checks for every variant; separate cases
 * cover the variant indexes and the conversion of an MCAP writer error with a chain of causes.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "kivo_recording/error/recording_error.hpp"

namespace kivo_recording {
namespace {

using kivo_sdk::SdkError;
using kivo_sdk::SdkStatus;

TEST(RecordingErrorTest, EveryVariantHasItsTextAndStatus) {
  struct Case {
    RecordingError error;
    std::string text;
    SdkStatus status;
  };
  // Rows follow the variant order, with extra rows where the payload matters. Schema ids print as
  // four upper-case hex digits, so 0x12 becomes 0x0012. The byte 0xFF is not valid UTF-8 and comes
  // out as the replacement character EF BF BD; the literals are split before "b" because it would
  // otherwise be read as another hex digit of the escape. An SDK error passes on its own status:
  // Disconnected and PathNotFound give different ones under the same variant.
  const Case cases[] = {
      {RecordingError::InvalidConfig{"no channels configured"}, "invalid config: no channels configured",
       SdkStatus::ErrInvalidArg},
      {RecordingError::ChannelNotFound{"imu"}, "channel not found: imu", SdkStatus::ErrNotFound},
      {RecordingError::DuplicateChannel{"c"}, "duplicate channel: c", SdkStatus::ErrInvalidArg},
      {RecordingError::UnsupportedSchema{0xabcd}, "unsupported schema: 0xABCD", SdkStatus::ErrUnsupported},
      {RecordingError::UnsupportedSchema{0x12}, "unsupported schema: 0x0012", SdkStatus::ErrUnsupported},
      {RecordingError::UnsupportedSchema{0}, "unsupported schema: 0x0000", SdkStatus::ErrUnsupported},
      {RecordingError::AlreadyRecording{}, "already recording", SdkStatus::ErrInvalidArg},
      {RecordingError::NotRecording{}, "not recording", SdkStatus::ErrInvalidArg},
      {RecordingError::DiskFull{std::string("/data/a\xFF"
                                            "b.mcap")},
       "disk full: /data/a\xEF\xBF\xBD"
       "b.mcap",
       SdkStatus::ErrIo},
      {RecordingError::from_os_error(ENOENT), "IO error: No such file or directory (os error 2)", SdkStatus::ErrIo},
      {RecordingError::McapWrite{"x"}, "MCAP write error: x", SdkStatus::ErrIo},
      {RecordingError::McapFinish{"MCAP write error: x"}, "MCAP finish error: MCAP write error: x", SdkStatus::ErrIo},
      {RecordingError::from_sdk(SdkError::Disconnected{}), "SDK subscription error: Device disconnected",
       SdkStatus::ErrDisconnected},
      {RecordingError::from_sdk(SdkError::PathNotFound{"tf"}), "SDK subscription error: Path not found: tf",
       SdkStatus::ErrNotFound},
      {RecordingError::Encode{""}, "encode error: ", SdkStatus::ErrProtocol},
      {RecordingError::ChannelRecorderFailed{"channel 1 exceeded recv error threshold"},
       "channel recorder error: channel 1 exceeded recv error threshold", SdkStatus::ErrInternal},
      {RecordingError::EncoderTaskPanicked{"task 7 panicked with message \"boom\""},
       "encoder task panicked: task 7 panicked with message \"boom\"", SdkStatus::ErrInternal},
  };
  for (const auto& c : cases) {
    // Names the failing row, since all rows share the same checks.
    SCOPED_TRACE(c.error.debug_string());
    EXPECT_EQ(c.error.to_string(), c.text);
    // The fmt formatter must give the same text as to_string.
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
    EXPECT_EQ(status_from_recording_error(c.error), c.status);
  }
}

TEST(RecordingErrorTest, VariantsAreDeclaredInTheirFixedOrder) {
  // Nothing ties the table above to this count, so a new variant needs its row there added by hand
  // as well as a new number here.
  EXPECT_EQ(RecordingError::kVariantCount, 14u);
  EXPECT_EQ(RecordingError(RecordingError::InvalidConfig{""}).index(), 0u);
  // Checking the first, the last and two inner positions makes an insertion or removal before any
  // of them show up as a shifted index.
  EXPECT_EQ(RecordingError(RecordingError::Io{}).index(), 7u);
  EXPECT_EQ(RecordingError(RecordingError::SdkSubscription{SdkError::Disconnected{}}).index(), 10u);
  EXPECT_EQ(RecordingError(RecordingError::EncoderTaskPanicked{""}).index(), 13u);
  EXPECT_EQ(RecordingError(RecordingError::McapFinish{""}).name(), "McapFinish");
}

TEST(RecordingErrorTest, AnMcapWriterErrorBecomesItsChainText) {
  // The first field completes "failed to ..."; the list holds the causes, outermost first.
  const kivo_mcap::McapError e =
      kivo_mcap::McapError::Io{"write MCAP output", {"short write", "No space left on device (os error 28)"}};
  // The chain is flattened into one string joined with ": ", so both causes survive in the text
  // after the "MCAP write error" prefix.
  const RecordingError r = RecordingError::from_mcap(e);
  EXPECT_EQ(r.to_string(),
            "MCAP write error: failed to write MCAP output: short write: No space left on device (os "
            "error 28)");
  EXPECT_EQ(status_from_recording_error(r), SdkStatus::ErrIo);
}

}  // namespace
}  // namespace kivo_recording
