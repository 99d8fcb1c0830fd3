/*
 * Pins the observable form of the driver's error types and of the firmware version. Each error
 * value is reduced to a row of variant index, text and debug form, which is compared with a
 * literal table, so reordering variants or rewording a message fails here. Further tables fix how
 * link and transport errors turn into the HandError a user sees. The version tests cover its text,
 * its byte order in a packed word and its ordering, which follows other rules than the text.
 */
#include "kivo_hand/error/driver_errors.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "kivo_hand/error/conversions.hpp"
#include "kivo_hand/error/firmware_version.hpp"

namespace kivo_hand {
namespace {

// One row per variant: its position, text and debug form.
struct Row {
  // Counts from 0 within the error's own type, so the numbers start again when a table mixes
  // several types.
  std::size_t index;
  std::string text;
  std::string debug;
};

template <class E>
Row row_of(const E& e) {
  return {e.index(), e.to_string(), e.debug_string()};
}

// The sizes must match before the loop, which indexes both vectors by the length of got. A fatal
// failure here leaves only this helper, not the test that called it.
void expect_rows(const std::vector<Row>& got, const std::vector<Row>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].text);
    EXPECT_EQ(got[i].index, want[i].index);
    EXPECT_EQ(got[i].text, want[i].text);
    EXPECT_EQ(got[i].debug, want[i].debug);
  }
}

TEST(DriverErrorsTest, TransportErrorVariantsInOrder) {
  using E = HandTransportError;
  expect_rows({row_of(E(E::NotFound{})), row_of(E(E::Busy{})), row_of(E(E::Disconnected{})), row_of(E(E::Timeout{})),
               row_of(E(E::Io{"LIBUSB_ERROR_PIPE"}))},
              {{0, "device not found", "NotFound"},
               {1, "device busy (claimed by another process)", "Busy"},
               {2, "device disconnected", "Disconnected"},
               {3, "read timed out", "Timeout"},
               {4, "transport I/O error: LIBUSB_ERROR_PIPE", R"(Io("LIBUSB_ERROR_PIPE"))"}});
  // Ties the table to the type: a new variant changes the count and so asks for a new row.
  EXPECT_EQ(E::kVariantCount, 5u);
}

TEST(DriverErrorsTest, LinkErrorVariantsInOrder) {
  using E = HandLinkError;
  // The text prints indices in hex and the debug form in decimal: 0x2001 is 8193 and 0x52A4 is
  // 21156. NoReply names only its first key in the text, or None for an empty list, while the
  // debug form lists them all.
  expect_rows(
      {row_of(E(E::NoReply{{{0x2001, 3}, {0x1060, 0}}})), row_of(E(E::NoReply{{}})),
       row_of(E(E::AlreadyInFlight{0x52A4, 5})), row_of(E(E::AlreadyInFlight{0x2001, 3})),
       row_of(E(E::TransportFailed{HandTransportError::Disconnected{}}))},
      {{0, "no reply from 2 object(s), first: Some((2001, 0003))",
        "NoReply([SdoKey { index: 8193, sub: 3 }, SdoKey { index: 4192, sub: 0 }])"},
       {0, "no reply from 0 object(s), first: None", "NoReply([])"},
       {1, "SDO object 0x52A4.5 already has an operation in flight", "AlreadyInFlight { index: 21156, sub: 5 }"},
       {1, "SDO object 0x2001.3 already has an operation in flight", "AlreadyInFlight { index: 8193, sub: 3 }"},
       {2, "transport failed: device disconnected", "TransportFailed(Disconnected)"}});
}

TEST(DriverErrorsTest, FrameSdoPdoAndTactileErrorVariantsInOrder) {
  using F = HandFrameError;
  using S = SdoEntryError;
  using P = PdoError;
  using T = TactileFrameError;
  // 503 is one byte more than a frame's payload limit of 502. Bytes are hex in the text and
  // decimal in the debug form here too, so magic 12 34 appears as 18, 52 and control 0x31 as 49.
  expect_rows({row_of(F(F::TooLong{503})), row_of(F(F::Truncated{7})), row_of(F(F::BadMagic{FrameMagic{{0x12, 0x34}}})),
               row_of(S(S::UnknownControl{0x31, 0})), row_of(S(S::TruncatedEntry{0x39, 12})),
               row_of(P(P::PayloadTruncated{88})), row_of(P(P::UnsupportedReadId{0x03})),
               row_of(T(T::FrameTruncated{3})), row_of(T(T::BadLengthField{4000})), row_of(T(T::CrcMismatch{}))},
              {{0, "payload too long for one frame: 503 bytes", "TooLong(503)"},
               {1, "frame truncated: 7 bytes", "Truncated(7)"},
               {2, "bad frame magic: [12, 34]", "BadMagic([18, 52])"},
               {0, "unknown SDO control byte 0x31 at offset 0", "UnknownControl(49, 0)"},
               {1, "truncated SDO entry (control 0x39) at offset 12", "TruncatedEntry(57, 12)"},
               {0, "PDO payload truncated: 88 bytes", "PayloadTruncated(88)"},
               {1, "unsupported PDO read_id 0x03", "UnsupportedReadId(3)"},
               {0, "frame truncated (3 bytes)", "FrameTruncated(3)"},
               {1, "bad frame length field: 4000", "BadLengthField(4000)"},
               {2, "bad CRC", "CrcMismatch"}});
}

TEST(DriverErrorsTest, ConversionsIntoHandError) {
  using L = HandLinkError;
  using T = HandTransportError;
  // Holds the converted error next to the expected one, so that both conversions of link errors
  // and the one for opening can share a table.
  struct Case {
    HandError got;
    HandError want;
  };
  // The two link conversions differ in NoReply: for a configuration call it is a timeout, for a
  // send it is an internal error. Both unwrap TransportFailed, so the UsbIo text holds the inner
  // message without the "transport failed:" prefix. When opening, the serial number is used for
  // NotFound alone.
  const std::vector<Case> cases = {
      // A 2 s batch without reply still reports 1000 ms.
      {config_link_error(L::NoReply{{{0x2001, 3}}}), HandError::Timeout{1000}},
      {config_link_error(L::AlreadyInFlight{0x52A4, 5}),
       HandError::Internal{"SDO object 0x52A4.5 already has an operation in flight"}},
      {config_link_error(L::TransportFailed{T::Io{"pipe"}}), HandError::UsbIo{"transport I/O error: pipe"}},
      {link_send_error(L::TransportFailed{T::Timeout{}}), HandError::UsbIo{"read timed out"}},
      {link_send_error(L::NoReply{{{0x2001, 3}}}),
       HandError::Internal{"no reply from 1 object(s), first: Some((2001, 0003))"}},
      {link_send_error(L::AlreadyInFlight{0x52A4, 5}),
       HandError::Internal{"SDO object 0x52A4.5 already has an operation in flight"}},
      {hand_open_error(T::NotFound{}, "AB12"), HandError::NotFound{0x0483, 0x2000, "AB12"}},
      {hand_open_error(T::Busy{}, "AB12"), HandError::Busy{}},
      {hand_open_error(T::Disconnected{}, ""), HandError::UsbIo{"device disconnected"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.got.debug_string();
  // The empty key list gives the same text, so the keys play no part in the conversion.
  EXPECT_EQ(config_link_error(L::NoReply{{}}).to_string(), "operation timed out after 1000ms");
  EXPECT_EQ(config_link_error(L::AlreadyInFlight{0x52A4, 5}).to_string(),
            "internal driver error: SDO object 0x52A4.5 already has an operation in flight");
  // The ids are printed as four hex digits with leading zeros, hence 0483.
  EXPECT_EQ(hand_open_error(T::NotFound{}, "AB12").to_string(), "USB device not found (vid=0483, pid=2000, sn=AB12)");
}

constexpr FirmwareVersion v(std::uint8_t major, std::uint8_t minor, std::uint8_t patch, std::uint8_t suffix) {
  return {major, minor, patch, suffix};
}

TEST(FirmwareVersionTest, Text) {
  // A letter suffix becomes its place in the alphabet counted from 0, in either case: 'J' is rc9,
  // 'c' is rc2. '~' prints no suffix at all, and other bytes appear as plain decimals. '@' (64)
  // and 0x5B (91) are the direct neighbours of 'A' and 'Z', so they catch a range check that is
  // off by one.
  const std::pair<FirmwareVersion, const char*> cases[] = {
      {v(6, 4, 0, 'J'), "6.4.0-rc9"},  {v(2, 9, 1, '~'), "2.9.1"},
      {v(3, 0, 0, 0), "3.0.0-0"},      {v(1, 2, 3, 0x5B), "1.2.3-91"},
      {v(1, 0, 0, 'c'), "1.0.0-rc2"},  {v(1, 0, 0, 'A'), "1.0.0-rc0"},
      {v(1, 0, 0, 'Z'), "1.0.0-rc25"}, {v(1, 0, 0, 'z'), "1.0.0-rc25"},
      {v(1, 0, 0, '@'), "1.0.0-64"},   {v(255, 255, 255, 255), "255.255.255-255"},
  };
  for (const auto& [version, text] : cases) {
    EXPECT_EQ(version.to_string(), text);
    EXPECT_EQ(fmt::format("{}", version), text);
  }
}

TEST(FirmwareVersionTest, OrderByteByByte) {
  // Suffixes compare as raw bytes: 0, then 'J' (0x4A), then '~' (0x7E). A version printed without
  // suffix therefore ranks above its own rc builds.
  EXPECT_LT(v(6, 4, 0, 0), v(6, 4, 0, 'J'));
  EXPECT_LT(v(6, 4, 0, 'J'), v(6, 4, 0, '~'));
  // Suffix 0 is the lowest there is, so each 3.0.0 build passes this gate, release candidates
  // included. 10.0.0 passes because numbers are compared, not text.
  const FirmwareVersion gate = v(3, 0, 0, 0);
  for (const auto& passes : {v(3, 0, 0, 0), v(3, 0, 0, 'A'), v(3, 0, 0, '~'), v(3, 1, 0, 'D'), v(10, 0, 0, 0)}) {
    EXPECT_TRUE(FirmwareVersion::cmp(passes, gate) >= 0) << passes.to_string();
  }
  EXPECT_TRUE(FirmwareVersion::cmp(v(2, 99, 99, '~'), gate) < 0);
  // Lower-case letters count like upper-case in the text, not in the order.
  EXPECT_GT(v(1, 0, 0, 'c'), v(1, 0, 0, 'C'));
  // The minor byte decides before patch and suffix are looked at, however large those are.
  EXPECT_GT(v(1, 3, 0, 0), v(1, 2, 200, '~'));
  EXPECT_EQ(FirmwareVersion::cmp(v(6, 4, 0, 'J'), v(6, 4, 0, 'J')), std::strong_ordering::equal);
}

TEST(FirmwareVersionTest, PackedLeastSignificantByteFirst) {
  // Read from the low end, 0x4A000406 is major 6, minor 4, patch 0 and suffix 0x4A, 'J'. The
  // suffix is thus the most significant byte, and packed words must not be compared as numbers:
  // 1.0.0 with 'J' would rank above 2.0.0 with 0.
  EXPECT_EQ(FirmwareVersion::from_u32(0x4A000406), v(6, 4, 0, 'J'));
  EXPECT_EQ(v(6, 4, 0, 'J').to_u32(), 0x4A000406u);
}

}  // namespace
}  // namespace kivo_hand
