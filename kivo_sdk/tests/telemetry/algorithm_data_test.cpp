// The calibration record: the pose-set check, the two references, the packed
// frames and the size limit.
#include "kivo_sdk/telemetry/algorithm_data.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "kivo_core/codec/postcard.hpp"

namespace kivo_sdk::telemetry::algorithm_data {
namespace {

using kivo_core::schemas::EmfPoseArray;

// Builds calibration records from a profile text, a calibration text and frames per pose, then
// unpacks them again to check every layer. six_poses supplies the pose map with empty frame lists,
// under whatever names it is given, so it also builds the wrong sets. unbase64 and gunzip undo the
// packing with OpenSSL and zlib directly, independent of the encoder under test. The size limit is
// tested on a record built by hand, and the last test writes cases to a file for an outside check.
ActionMap six_poses(std::vector<std::string> order) {
  ActionMap m;
  for (auto& name : order) m.emplace(std::move(name), std::vector<EmfPoseArray>{});
  return m;
}

// EVP_DecodeBlock yields 3 bytes per 4 characters and counts padding as zero bytes, so these are
// cut off afterwards: "AA==" decodes to 3 bytes, has 2 padding characters and leaves 1 byte.
std::string unbase64(const std::string& text) {
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // Malformed input gives -1.
  EXPECT_GE(n, 0);
  std::size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// Unpacks in a single call into 1 MiB. Larger content would not reach the end of the stream and
// fails the expectation; `total_out` then trims the buffer to the real length.
std::string gunzip(const std::string& gz) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);  // gzip only
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

TEST(IkCalibrationData, SixPosesInAnyOrderComeOutSorted) {
  auto record = ik_calibration::encode_payload(
      "user-1", "<robot name=\"hand\"/>",
      six_poses({"pinch_ring", "flat_open", "pinch_pinky", "four_finger_bend_90", "pinch_middle", "pinch_index"}));
  ASSERT_TRUE(record.ok()) << record.error().to_string();
  std::vector<std::string> keys;
  for (const auto& [k, v] : record->action_data) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"flat_open", "four_finger_bend_90", "pinch_index", "pinch_middle",
                                            "pinch_pinky", "pinch_ring"}));
  // python3: hashlib.sha256(b"user-1"), then over its 32 bytes and the text.
  EXPECT_EQ(record->profile_ref, "c6c289e49e9c05b2145860387b73bcb18df43fb09a1e4a4a9713c76c88bb541b");
  EXPECT_EQ(record->calibration_ref, "efcdb4330acd9dab975f160a7d1fe1fc0b788511587c84f36ae2aa8c037cf736");
  // A pose without frames: the count 0, gzipped.
  EXPECT_EQ(gunzip(unbase64(record->action_data.at("flat_open"))), std::string(1, '\0'));
}

TEST(IkCalibrationData, EmptyTextsAreHashedLikeAnyOther) {
  auto record = ik_calibration::encode_payload(
      "", "",
      six_poses({"pinch_index", "pinch_middle", "pinch_ring", "pinch_pinky", "four_finger_bend_90", "flat_open"}));
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->profile_ref, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The digest of the profile digest's 32 bytes alone.
  EXPECT_EQ(record->calibration_ref, "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456");
}

// One pose missing, one too many, one misspelled. The last set has the right size of six, so
// comparing counts alone would let it through.
TEST(IkCalibrationData, AnyOtherPoseSetFailsWithBothListsSorted) {
  const std::string expected =
      R"(["flat_open", "four_finger_bend_90", "pinch_index", "pinch_middle", "pinch_pinky", "pinch_ring"])";
  struct Case {
    std::vector<std::string> names;
    std::string got;
  };
  const Case cases[] = {
      {{"pinch_index", "pinch_middle", "pinch_ring", "pinch_pinky", "four_finger_bend_90"},
       R"(["four_finger_bend_90", "pinch_index", "pinch_middle", "pinch_pinky", "pinch_ring"])"},
      {{"pinch_index", "pinch_middle", "pinch_ring", "pinch_pinky", "four_finger_bend_90", "flat_open", "extra"},
       R"(["extra", "flat_open", "four_finger_bend_90", "pinch_index", "pinch_middle", "pinch_pinky", "pinch_ring"])"},
      {{"pinch_index", "pinch_middle", "pinch_ring", "pinch_pinky", "four_finger_bend_90", "flat_opn"},
       R"(["flat_opn", "four_finger_bend_90", "pinch_index", "pinch_middle", "pinch_pinky", "pinch_ring"])"},
  };
  for (const Case& c : cases) {
    auto r = ik_calibration::encode_payload("p", "c", six_poses(c.names));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "unexpected calibration action set: expected " + expected + ", got " + c.got);
  }
}

TEST(IkCalibrationData, FramesArePostcardThenGzipThenBase64) {
  EmfPoseArray frame;
  frame.header.seq = 1;
  frame.header.timestamp_us = 2;
  frame.header.frame_id = "f";
  ActionMap m = six_poses({"pinch_index", "pinch_middle", "pinch_ring", "pinch_pinky", "four_finger_bend_90"});
  // Adds the sixth pose; without it the set check would reject the map before anything is packed.
  m["flat_open"] = {frame, frame};
  auto record = ik_calibration::encode_payload("p", "c", std::move(m));
  ASSERT_TRUE(record.ok());
  const std::string text = record->action_data.at("flat_open");
  // The standard alphabet, without line breaks or the URL-safe characters.
  EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
  const std::string gz = unbase64(text);
  // The fixed part of a gzip header takes 10 bytes.
  ASSERT_GE(gz.size(), 10u);
  EXPECT_EQ(gz.substr(0, 3), "\x1f\x8b\x08") << "a gzip member, deflate";
  // Count 2; each frame: seq 1, timestamp 2, "f", no poses.
  EXPECT_EQ(gunzip(gz), std::string("\x02\x01\x02\x01"
                                    "f\x00"
                                    "\x01\x02\x01"
                                    "f\x00",
                                    11));
}

TEST(IkCalibrationData, RecordsUpTo905216JsonBytesAreAccepted) {
  IkCalibration record{std::string(64, 'a'), std::string(64, 'b'), {{"flat_open", ""}}};
  // Size with an empty pose text. An 'A' needs no escaping in JSON, so each one added makes the
  // record exactly one byte longer and the fill lands on the limit.
  const std::size_t base = nlohmann::json(record).dump().size();
  record.action_data["flat_open"] = std::string(AlgorithmDataError::kMaxJsonBytes - base, 'A');
  ASSERT_EQ(nlohmann::json(record).dump().size(), 905'216u);
  EXPECT_TRUE(check_record_size(record).ok());
  // One byte more, 905217, is refused: the limit itself is still allowed.
  record.action_data["flat_open"] += "A";
  auto over = check_record_size(record);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().to_string(), "algorithm data event exceeds the 900 KiB soft limit");
}

// Written for reference/ik_calibration_python.py, which checks the records
// with Python's hashlib, base64 and gzip.
TEST(IkCalibrationReference, WritesCases) {
  const char* out = std::getenv("KIVO_IK_CALIBRATION_REFERENCE_OUT");
  // Without the variable there is nowhere to write, so ordinary runs skip this test.
  if (!out) GTEST_SKIP() << "KIVO_IK_CALIBRATION_REFERENCE_OUT not set";
  // A fixed seed repeats the case data from run to run with the same standard library.
  std::mt19937 rng(77);
  std::uniform_real_distribution<float> coord(-0.2f, 0.2f);
  // Hex carries the exact bytes through JSON, whatever their encoding. Reading them as unsigned
  // char keeps bytes above 0x7f at two digits.
  const auto hex = [](std::string_view bytes) {
    std::string h;
    for (unsigned char c : bytes) h += fmt::format("{:02x}", c);
    return h;
  };
  nlohmann::json cases = nlohmann::json::array();
  const std::pair<std::string, std::string> texts[] = {
      {"user-1", "<robot name=\"hand\"/>"}, {"", ""}, {"ü-profile", std::string(3000, 'c')}};
  // Counts on across the texts, so a pose gets different frame counts: 0, 7, 14, 21, 0, 7 for the
  // first text, then 14, 21, 0, 7, 14, 21.
  int n = 0;
  for (const auto& [profile, calibration] : texts) {
    ActionMap m;
    nlohmann::json postcard = nlohmann::json::object();
    for (std::string_view name : kIkCalibrationActions) {
      std::vector<EmfPoseArray> frames(static_cast<std::size_t>(n++ % 4) * 7);
      for (std::size_t i = 0; i < frames.size(); ++i) {
        frames[i].header.seq = static_cast<std::uint32_t>(i);
        // Frames are 10,000 µs, or 10 ms, apart.
        frames[i].header.timestamp_us = 1'700'000'000'000'000u + i * 10'000;
        frames[i].header.frame_id = "emf";
        frames[i].poses.resize(3);
        for (auto& p : frames[i].poses) {
          p.pose.position = {coord(rng), coord(rng), coord(rng)};
          p.confidence = 0.9f;
        }
      }
      // Encoded before the frames are moved into the map. The file thus holds the plain bytes that
      // unpacking `action_data` should give.
      const auto bytes = kivo_core::codec::encode_postcard(frames);
      postcard[std::string(name)] = hex({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
      m.emplace(std::string(name), std::move(frames));
    }
    auto record = ik_calibration::encode_payload(profile, calibration, std::move(m));
    ASSERT_TRUE(record.ok()) << record.error().to_string();
    cases.push_back({{"name", "case " + std::to_string(cases.size())},
                     {"profile_hex", hex(profile)},
                     {"calibration_hex", hex(calibration)},
                     {"profile_ref", record->profile_ref},
                     {"calibration_ref", record->calibration_ref},
                     {"action_data", record->action_data},
                     {"postcard_hex", postcard}});
  }
  std::ofstream(out, std::ios::binary) << cases.dump(1);
}

}  // namespace
}  // namespace kivo_sdk::telemetry::algorithm_data
