/*
 * Tests calibration bags from their bytes up to whole directories: the exact encoding, the order
 * of the validation checks, the decoder's error texts, file replacement and listing. The file
 * tests work in a temporary directory of their own, and some install a substitute for the file
 * calls through ScopedFileOps to make a chosen call fail or to watch it. The last test reads bags
 * written by a separate encoder and is skipped unless its environment variable is set.
 */
#include "kivo_tactile_calibrator/calibration_bag.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "kivo_core/text/hex.hpp"
#include "kivo_formats/digest/sha256.hpp"
#include "kivo_testing/faulty_file_ops.hpp"
#include "kivo_testing/hex.hpp"
#include "kivo_testing/temp_dir.hpp"
#include "tactile_test_util.hpp"

namespace kivo_tactile_calibrator {
namespace {

using namespace kivo_tactile_calibrator::testing;
using kivo_testing::FaultyFileOps;
using kivo_testing::FileCall;

// A float infinity stays infinite when stored in the double times, so one constant serves both
// times and pressures.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// With no frames only the texts, the dimensions and the counts remain, so a change in field order
// or integer coding shows here directly.
TEST(CalibrationBagEncoding, EmptyBagBytes) {
  const auto bytes = encode_calibration_bag(make_bag(0));
  EXPECT_EQ(kivo_core::text::to_hex(bytes),
            "0b7a7576657a6176655f6e6309636c61775f6375726c046c65667414323032362d30352d31345430383a31353a33305a00181f00"
            "0000");
  EXPECT_EQ(bytes.size(), 54u);
}

TEST(CalibrationBagEncoding, TwoFramesSizeAndDigest) {
  const CalibrationBag bag = make_bag(2);
  ASSERT_TRUE(validate_calibration_bag(bag).ok());
  const auto bytes = encode_calibration_bag(bag);
  // The empty bag's 54 bytes, plus 2 times and 40 angles of 8 bytes (336), plus 1488 pressures of
  // 4 bytes (5952), make 6342. The pressure count 1488 needs a second varint byte, which gives
  // 6343.
  EXPECT_EQ(bytes.size(), 6343u);
  // The size alone would not notice swapped or altered values; the digest does.
  EXPECT_EQ(kivo_formats::digest::sha256_hex(bytes),
            "5a8046dfbad296aebfb3841d15abf6d3a1141933f285076f9d7359bd38e9a5c8");
  auto back = decode_calibration_bag(bytes);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_TRUE(same_bits(*back, bag));
  // A NaN pressure stands for a missing reading and must survive the round trip.
  EXPECT_TRUE(std::isnan(back->pressure[3]));
}

TEST(CalibrationBagValidation, FirstViolationInOrder) {
  struct Case {
    const char* name;
    std::function<void(CalibrationBag&)> edit;
    std::string text;  // "ok" for a valid bag
  };
  // The edits apply to a valid bag of two frames. The NaN pressure case changes nothing, because
  // make_bag(2) already holds a NaN. An infinite first time of minus infinity would still be in
  // increasing order, so it needs the check for finite values. Index 1487 is the last pressure,
  // which shows that the scan reaches the end.
  const Case cases[] = {
      {"empty bag", [](CalibrationBag& b) { b = make_bag(0); }, "ok"},
      {"one frame", [](CalibrationBag& b) { b = make_bag(1); }, "ok"},
      {"NaN pressure", [](CalibrationBag&) {}, "ok"},
      {"schema", [](CalibrationBag& b) { b.schema = "zuvezave"; }, "bag schema zuvezave != zuvezave_nc"},
      {"768 taxels", [](CalibrationBag& b) { b.tactile_cols = 32; },
       "bag tactile dims 24x32 != expected 24x31; re-record with current firmware/SDK"},
      {"t length", [](CalibrationBag& b) { b.t.pop_back(); }, "t len 1 != frames 2"},
      {"qpos length before a NaN time",
       [](CalibrationBag& b) {
         // Two faults at once: the expected text names the length, so lengths must be checked
         // before times.
         b.qpos.pop_back();
         b.t[1] = kNaN;
       },
       "qpos len 39 != frames*20 = 40"},
      {"pressure length", [](CalibrationBag& b) { b.pressure.push_back(0); }, "pressure len 1489 != frames*744 = 1488"},
      {"equal times", [](CalibrationBag& b) { b.t[1] = b.t[0]; },
       "timestamps must be strictly increasing (no duplicates or reversal)"},
      {"reversed times", [](CalibrationBag& b) { b.t[1] = -1; },
       "timestamps must be strictly increasing (no duplicates or reversal)"},
      {"NaN time", [](CalibrationBag& b) { b.t[1] = kNaN; }, "timestamp contains NaN or infinity"},
      {"infinite time", [](CalibrationBag& b) { b.t[0] = -kInf; }, "timestamp contains NaN or infinity"},
      {"NaN qpos", [](CalibrationBag& b) { b.qpos[7] = kNaN; }, "qpos contains NaN or infinity"},
      {"-inf pressure", [](CalibrationBag& b) { b.pressure[9] = -kInf; }, "pressure contains infinity"},
      {"+inf pressure", [](CalibrationBag& b) { b.pressure[1487] = kInf; }, "pressure contains infinity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh bag, so the edits don't add up.
    CalibrationBag bag = make_bag(2);
    c.edit(bag);
    const auto r = validate_calibration_bag(bag);
    EXPECT_EQ(error_text(r), c.text == "ok" ? "ok" : "invalid calibration bag: " + c.text);
  }
}

TEST(CalibrationBagDecoding, ExtraBytesAreIgnored) {
  const CalibrationBag bag = make_bag(2);
  auto bytes = encode_calibration_bag(bag);
  // Bytes after the last field must neither fail the decoding nor change a value.
  bytes.insert(bytes.end(), {0xff, 0x00, 0x13, 0x37});
  auto back = decode_calibration_bag(bytes);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_TRUE(same_bits(*back, bag));
}

TEST(CalibrationBagDecoding, MalformedBytesFailInsideTheDecodeText) {
  // Each broken input differs from this valid one in a single place, so the error can be traced to
  // that field.
  const auto good = encode_calibration_bag(make_bag(0));
  const std::string end = "Hit the end of buffer, expected more data";
  const std::string varint = "Found a varint that didn't terminate. Is the usize too big for this platform?";
  const std::string utf8 = "Tried to parse invalid utf-8";
  // The fields of the empty bag start at: schema 0, pose 12, hand_side 22,
  // recorded_at 27, frames 48, rows 49, cols 50, t 51, qpos 52, pressure 53.
  auto with = [&](std::size_t at, std::size_t drop, std::vector<std::uint8_t> put) {
    // Copies the bytes before at, then put, then what follows the dropped ones. Replacing the
    // single rows byte by four gives 54 - 1 + 4 = 57 bytes.
    std::vector<std::uint8_t> b(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(at));
    b.insert(b.end(), put.begin(), put.end());
    b.insert(b.end(), good.begin() + static_cast<std::ptrdiff_t>(at + drop), good.end());
    return b;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string why;
  };
  // A varint carries 7 bits per byte, so 16 bits take at most 3 bytes and 32 bits at most 5. A
  // longer one fails even if its value is small, and so does one of allowed length whose value is
  // too big. The UTF-8 case swaps two bytes for two, so the text's length stays right and only its
  // content is wrong. A text length of 0x7f asks for 127 bytes, more than the whole input has.
  const Case cases[] = {
      {"no bytes", {}, end},
      {"cut inside the last count", std::vector<std::uint8_t>(good.begin(), good.end() - 1), end},
      {"rows as a 4-byte varint", with(49, 1, {0x98, 0x80, 0x80, 0x00}), varint},
      {"rows above 16 bits in 3 bytes", with(49, 1, {0xff, 0xff, 0x04}), varint},
      {"frames as a 6-byte varint", with(48, 1, {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), varint},
      {"frames above 32 bits in 5 bytes", with(48, 1, {0xff, 0xff, 0xff, 0xff, 0x10}), varint},
      {"pose not UTF-8", with(13, 2, {0xc3, 0x28}), utf8},
      {"text longer than the input", with(12, 1, {0x7f}), end},
      // 2^60 elements: refused from the count, before any allocation.
      {"huge t count", with(51, 1, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x10}), end},
      {"huge pressure count", with(53, 1, {0xff, 0xff, 0xff, 0xff, 0x0f}), end},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The decoder's own text always comes wrapped in the same two prefixes.
    EXPECT_EQ(error_text(decode_calibration_bag(c.bytes)), "invalid calibration bag: bag postcard decode: " + c.why);
  }
}

TEST(CalibrationBagDecoding, DecodedBagIsValidated) {
  CalibrationBag bag = make_bag(2);
  // The encoder accepts this bag and its bytes are well formed, so only the validation after
  // decoding can refuse it.
  bag.t[1] = 0;
  EXPECT_EQ(error_text(decode_calibration_bag(encode_calibration_bag(bag))),
            "invalid calibration bag: timestamps must be strictly increasing (no duplicates or reversal)");
}

// gtest builds a new fixture for each test, so each test gets its own directory and the same file
// names can be used again.
class BagFiles : public ::testing::Test {
 protected:
  kivo_testing::TempDir dir_{"kivo_bag_"};
  fs::path at(std::string_view name) const { return dir_.path() / std::string(name); }
};

TEST_F(BagFiles, WriteCreatesTheDirectoryAndReadsBack) {
  // Neither run_1 nor nested exists yet, so the writer has to create both levels.
  const fs::path path = at("run_1/nested/step1_claw_curl.bag");
  const CalibrationBag bag = make_bag(3);
  ASSERT_TRUE(write_calibration_bag(path, bag).ok());
  auto back = inspect_calibration_bag(path);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_TRUE(same_bits(*back, bag));
  // After a good write the temporary file must have become the target, with nothing left beside
  // it.
  EXPECT_TRUE(temp_files_in(path.parent_path()).empty());
}

TEST_F(BagFiles, ReplacesAnExistingBag) {
  const fs::path path = at("step1_fist.bag");
  ASSERT_TRUE(write_calibration_bag(path, make_bag(3)).ok());
  // The second bag has another frame count, so reading back the first one can't pass.
  ASSERT_TRUE(write_calibration_bag(path, make_bag(1, 0.5)).ok());
  EXPECT_TRUE(same_bits(*inspect_calibration_bag(path), make_bag(1, 0.5)));
}

TEST_F(BagFiles, TemporaryNameKeepsTheExtension) {
  // A failing rename shows the temporary file it would have renamed.
  struct Case {
    const char* target;
    const char* temp;
  };
  // A name with an extension just gets .tmp added, and one without gets .bag first. The leading
  // dot of .hidden starts the name and not an extension, so it is treated like noext.
  const Case cases[] = {
      {"a.bag", "a.bag.tmp"}, {"noext", "noext.bag.tmp"}, {"x.dat", "x.dat.tmp"}, {".hidden", ".hidden.bag.tmp"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    FaultyFileOps faulty(FileCall::Rename);
    std::vector<std::string> opened;
    // Notes the name of each opened file and passes every call on to the faulty operations, so the
    // rename still fails as planned.
    struct Spy final : kivo_core::FileOps {
      FaultyFileOps& inner;
      std::vector<std::string>& names;
      Spy(FaultyFileOps& i, std::vector<std::string>& n) : inner(i), names(n) {}
      int open(const char* p, int f, mode_t m) override {
        names.emplace_back(fs::path(p).filename().string());
        return inner.open(p, f, m);
      }
      ssize_t write(int fd, const void* d, std::size_t n) override { return inner.write(fd, d, n); }
      int fsync(int fd) override { return inner.fsync(fd); }
      int close(int fd) override { return inner.close(fd); }
      int rename(const char* a, const char* b) override { return inner.rename(a, b); }
      int unlink(const char* p) override { return inner.unlink(p); }
    } spy(faulty, opened);
    // Declared after spy, so the substitute is taken out of use before spy is destroyed.
    kivo_core::ScopedFileOps scope(spy);
    const auto r = write_calibration_bag(at(c.target), make_bag(1));
    EXPECT_EQ(error_text(r), fmt::format("rename to {}: {}", at(c.target).string(), std::strerror(EIO)));
    // Comparing the whole list also proves that only one file was opened.
    EXPECT_EQ(opened, std::vector<std::string>{c.temp});
    // After the failed rename neither the target nor the temporary file may exist.
    EXPECT_FALSE(fs::exists(at(c.target)));
    EXPECT_FALSE(fs::exists(at(c.temp)));
  }
}

// Failing each file call of a replacement in turn: the target holds the old
// bag, or the new one when only the last calls failed after it was in place;
// no temporary file is left.
TEST_F(BagFiles, FaultSweepLeavesOldOrNewBag) {
  const fs::path path = at("step2_pinch.bag");
  const CalibrationBag old_bag = make_bag(2);
  const CalibrationBag new_bag = make_bag(4, 1.0);
  // Has no upper bound: it ends at the first nth that is larger than the number of calls made,
  // when the fault no longer fires.
  for (int nth = 1;; ++nth) {
    SCOPED_TRACE(nth);
    // Puts the old bag back with the normal file calls, before the fault is installed.
    ASSERT_TRUE(write_calibration_bag(path, old_bag).ok());
    FaultyFileOps faulty(FileCall::Any, nth);
    TactileResult<kivo::Unit> r = kivo::Unit{};
    {
      // The inner block ends the substitution before the bag is read back, so the fault can only
      // hit the write.
      kivo_core::ScopedFileOps scope(faulty);
      r = write_calibration_bag(path, new_bag);
    }
    auto now = inspect_calibration_bag(path);
    ASSERT_TRUE(now.ok()) << now.error().to_string();
    EXPECT_TRUE(temp_files_in(dir_.path()).empty());
    // No fault fired, so this write ran undisturbed and must have put the new bag in place.
    if (!faulty.fired()) {
      EXPECT_TRUE(r.ok());
      EXPECT_TRUE(same_bits(*now, new_bag));
      EXPECT_GE(nth, 5);  // open, write, fsync, close, rename
      break;
    }
    // A fault that fired must be reported as an I/O error, with the old bag still readable.
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(same_bits(*now, old_bag));
    EXPECT_TRUE(r.error().is<TactileCalibratorError::IoCtx>()) << r.error().to_string();
  }
}

TEST_F(BagFiles, KilledWriterLeavesACompleteBag) {
  const fs::path path = at("step3_flat.bag");
  // The frame counts differ, so a mixture of the two bags would match neither.
  const CalibrationBag bags[] = {make_bag(40, 0.0), make_bag(41, 2.0)};
  // Gives the reader a complete bag even if a writer is killed before its first rename.
  ASSERT_TRUE(write_calibration_bag(path, bags[1]).ok());
  for (int round = 1; round <= 6; ++round) {
    SCOPED_TRACE(round);
    // The writer alternates between the two bags. It must have finished at least round writes, so
    // the kill falls after real work and at a different depth each time.
    const int done = run_and_kill_writer([&](int i) { return write_calibration_bag(path, bags[i % 2]).ok(); }, round);
    ASSERT_GE(done, round);
    auto now = inspect_calibration_bag(path);
    ASSERT_TRUE(now.ok()) << now.error().to_string();
    // The kill may come before or after a rename, so both bags are right answers.
    EXPECT_TRUE(same_bits(*now, bags[0]) || same_bits(*now, bags[1]));
  }
}

TEST_F(BagFiles, ReadRefusesWhatIsNotARegularFile) {
  ASSERT_TRUE(write_calibration_bag(at("good.bag"), make_bag(1)).ok());
  // The link leads to a valid bag, so the refusal can only come from its being a link.
  fs::create_symlink(at("good.bag"), at("link.bag"));
  // A plain blocking open of a FIFO with no writer would wait forever, so this case also shows
  // that the reader doesn't hang.
  ASSERT_EQ(::mkfifo(at("x.bag").c_str(), 0600), 0);
  fs::create_directory(at("c.bag"));
  for (const char* name : {"link.bag", "x.bag", "c.bag"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(error_text(inspect_calibration_bag(at(name))),
              fmt::format("invalid calibration bag: bag path {} must be a regular file (symlinks and special files "
                          "are rejected)",
                          at(name).string()));
  }
  // A missing file is reported with the system's error and not as a wrong kind of file.
  EXPECT_EQ(error_text(inspect_calibration_bag(at("missing.bag"))),
            fmt::format("inspect {}: {}", at("missing.bag").string(), std::strerror(ENOENT)));
}

TEST_F(BagFiles, SizeLimitFromTheMetadata) {
  // The limit is inclusive: a file of exactly kMaxBagBytes is read, and one byte more is refused.
  // Sparse files reach these sizes without filling the disk.
  make_sparse(at("limit.bag"), kMaxBagBytes);
  make_sparse(at("over.bag"), kMaxBagBytes + 1);
  // All zeros decode to empty texts and counts: read, then refused by the schema check.
  EXPECT_EQ(error_text(inspect_calibration_bag(at("limit.bag"))),
            "invalid calibration bag: bag schema  != zuvezave_nc");
  EXPECT_EQ(error_text(inspect_calibration_bag(at("over.bag"))),
            fmt::format("invalid calibration bag: bag path {} exceeds 268435456-byte limit", at("over.bag").string()));
}

TEST_F(BagFiles, ListingKeepsBagsOldestFirst) {
  ASSERT_TRUE(write_calibration_bag(at("a.bag"), make_bag(1)).ok());
  ASSERT_TRUE(write_calibration_bag(at("z.bag"), make_bag(1)).ok());
  // These three must not be listed: the match is case-sensitive, .bag alone is a name without an
  // extension, and .txt is another one.
  write_text(at("b.BAG"), "x");
  write_text(at(".bag"), "x");
  write_text(at("notes.txt"), "x");
  // A directory and a link with the right extension are listed, although reading them as bags is
  // refused. Listing goes by name and time only.
  fs::create_directory(at("c.bag"));
  fs::create_symlink(at("a.bag"), at("l.bag"));
  // Modification times: z oldest, then the directory, the link, a.
  auto set_mtime = [&](const char* name, long sec) {
    // AT_SYMLINK_NOFOLLOW sets the link's own time; without it the call for l.bag would change
    // a.bag.
    const struct timespec times[2] = {{sec, 0}, {sec, 0}};
    // Inside a lambda a failed ASSERT leaves only the lambda, so the test itself would go on.
    ASSERT_EQ(::utimensat(AT_FDCWD, at(name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << name;
  };
  set_mtime("z.bag", 1000);
  set_mtime("c.bag", 2000);
  set_mtime("l.bag", 3000);
  set_mtime("a.bag", 4000);
  auto listed = list_calibration_bags(dir_.path());
  ASSERT_TRUE(listed.ok()) << listed.error().to_string();
  // The link sorts by its own time, 3000, before its target at 4000. The order also differs from
  // the alphabetical one, so sorting by name can't pass.
  EXPECT_EQ(*listed, (std::vector<fs::path>{at("z.bag"), at("c.bag"), at("l.bag"), at("a.bag")}));
}

TEST_F(BagFiles, ListingEqualTimesKeepsDirectoryOrder) {
  for (const char* name : {"p.bag", "q.bag", "r.bag"}) {
    write_text(at(name), "x");
    const struct timespec times[2] = {{5000, 0}, {5000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, at(name).c_str(), times, 0), 0);
  }
  // The order in which a directory is enumerated depends on the file system, so the expected list
  // is read from the directory and not written out. Sorting by time must leave ties in that order.
  std::vector<fs::path> enumeration;
  for (const auto& e : fs::directory_iterator(dir_.path())) enumeration.push_back(e.path());
  EXPECT_EQ(*list_calibration_bags(dir_.path()), enumeration);
}

TEST_F(BagFiles, ListingNeedsADirectory) {
  write_text(at("file"), "x");
  fs::create_directory(at("real"));
  fs::create_symlink(at("real"), at("via_link"));
  // A plain file and a missing path give the same text, since neither is a directory.
  EXPECT_EQ(error_text(list_calibration_bags(at("file"))),
            fmt::format("invalid calibration bag: not a directory: {}", at("file").string()));
  EXPECT_EQ(error_text(list_calibration_bags(at("nowhere"))),
            fmt::format("invalid calibration bag: not a directory: {}", at("nowhere").string()));
  // A link to a directory is followed.
  EXPECT_TRUE(list_calibration_bags(at("via_link")).ok());
}

}  // namespace
}  // namespace kivo_tactile_calibrator

// The bags of tests/reference/bag_writer.py (run by ctest), written by an
// independent encoder: decoded to the values the script wrote beside them,
// encoded back to the same bytes (without the bytes the script appended
// after the last field, "trailing"); or, where the script says so, refused
// with its "error" text (or a text beginning with its "error_prefix").
namespace kivo_tactile_calibrator {
namespace {

using namespace kivo_tactile_calibrator::testing;

TEST(BagReference, ScriptBagsDecodeAndEncodeBack) {
  const char* dir = std::getenv("KIVO_BAG_REFERENCE_DIR");
  if (dir == nullptr) GTEST_SKIP() << "run by tests/reference/bag_writer.py";
  int checked = 0;
  // The cases are numbered from 0 without gaps, and the first missing number ends the loop.
  // checked is raised in the loop header, so refused cases that leave by continue count as well.
  for (int i = 0; fs::exists(fs::path(dir) / fmt::format("case_{}.bag", i)); ++i, ++checked) {
    SCOPED_TRACE(i);
    const fs::path bag_path = fs::path(dir) / fmt::format("case_{}.bag", i);
    const auto j = nlohmann::json::parse(read_text(fs::path(dir) / fmt::format("case_{}.json", i)));
    if (j.contains("error") || j.contains("error_prefix")) {
      const std::string text = error_text(inspect_calibration_bag(bag_path));
      // The exact text and the prefix are tested separately, so a case may give either or both.
      if (j.contains("error")) {
        EXPECT_EQ(text, j["error"].get<std::string>());
      }
      if (j.contains("error_prefix")) {
        EXPECT_TRUE(text.starts_with(j["error_prefix"].get<std::string>())) << text;
      }
      continue;
    }
    CalibrationBag want;
    want.schema = j["schema"];
    want.pose = j["pose"];
    want.hand_side = j["hand_side"];
    want.recorded_at = j["recorded_at"];
    want.frames = j["frames"];
    want.tactile_rows = j["tactile_rows"];
    want.tactile_cols = j["tactile_cols"];
    want.t = j["t"].get<std::vector<double>>();
    want.qpos = j["qpos"].get<std::vector<double>>();
    // JSON has no NaN, so the script writes a missing pressure as null.
    for (const auto& p : j["pressure"])
      want.pressure.push_back(p.is_null() ? std::numeric_limits<float>::quiet_NaN() : p.get<float>());
    auto got = inspect_calibration_bag(bag_path);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_TRUE(same_bits(*got, want));
    auto bytes = read_bytes(bag_path);
    // Cuts off the bytes added after the last field, which the encoder can't give back; without
    // the key nothing is cut.
    bytes.resize(bytes.size() - j.value("trailing", std::size_t{0}));
    EXPECT_EQ(encode_calibration_bag(*got), bytes);
  }
  // Keeps an empty or half-filled directory from passing as a success.
  EXPECT_GE(checked, 5);
}

}  // namespace
}  // namespace kivo_tactile_calibrator
