/*
 * Checks reading and writing one device's parameter file for one user. Saving stamps the table,
 * writes a temporary file, syncs it and renames it over the old one, while a table without values
 * removes the file instead. The tests compare what is read back with what was saved, and inject a
 * failure into each file operation in turn to show that the old file survives.
 */
#include "kivo_sdk/params/param_file.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <regex>

#include "kivo_testing/sdk/storage_test_util.hpp"

namespace kivo_sdk::params {
namespace {

using namespace kivo_sdk::testing;

// The paths repeat the layout the code under test derives from user "u_1" and serial number "S1";
// the ids passed in the tests must match them.
class ParamFile : public ::testing::Test {
 protected:
  TempHome home;
  fs::path params = home.sdk() / "users" / "u_1" / "params";
  fs::path file = params / "S1.toml";
};

// A missing file is a normal state and no error. Saving nothing does not even create the
// directory.
TEST_F(ParamFile, MissingFileIsAnEmptyTableAndEmptySavesCreateNothing) {
  auto r = read_param_file("u_1", "S1");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  toml::table empty;
  ASSERT_TRUE(write_param_file(1, "S1", "u_1", empty).ok());
  EXPECT_FALSE(fs::exists(params));
}

TEST_F(ParamFile, SaveWritesMetaAndKeepsUnknownKeys) {
  toml::table t = toml::parse("[foo]\nbar = 1\n[imu_mount]\nmeta = \"{}\"\n[meta]\ndevice_sn = \"old\"\n");
  // The table is passed by reference and stamped in place: the old serial number in [meta] is
  // overwritten in the table and in the file alike.
  ASSERT_TRUE(write_param_file(1, "S1", "u_1", t).ok());
  EXPECT_EQ(t["meta"]["device_sn"].value<std::string>(), "S1");  // the table keeps the stamp
  auto back = read_param_file("u_1", "S1");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value()["foo"]["bar"].value<int64_t>(), 1);
  EXPECT_EQ(back.value()["imu_mount"]["meta"].value<std::string>(), "{}");
  EXPECT_EQ(back.value()["meta"]["device_sn"].value<std::string>(), "S1");
  const auto modified = back.value()["meta"]["last_modified"].value<std::string>();
  ASSERT_TRUE(modified.has_value());
  // The time is in UTC with a numeric offset and an optional fraction, as in
  // 2026-01-02T03:04:05.678+00:00.
  EXPECT_TRUE(std::regex_match(*modified, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00)"))) << *modified;
  EXPECT_TRUE(temp_files_in(params).empty());
}

// What a save writes reads back as it was, texts that toml++ would write as
// literal or multi-line strings among it.
TEST_F(ParamFile, SavedTextsReadBackAsTheyWere) {
  // Three apostrophes end a multi-line literal string, so this run of nine cannot stand in one.
  // The path below starts with a newline, which TOML drops when it directly follows the opening
  // delimiter of a multi-line string.
  const std::string meta = "line\n''''''''' and more";
  const std::string path = "\n/home/ann/left_hand.urdf";
  toml::table t;
  t.insert("imu_mount", toml::table{{"meta", meta}});
  t.insert("calibration", toml::table{{"hand_model_path", path}});
  ASSERT_TRUE(write_param_file(1, "S1", "u_1", t).ok());
  auto back = read_param_file("u_1", "S1");
  ASSERT_TRUE(back.ok()) << back.error().to_string() << "\n" << read_text(file);
  EXPECT_EQ(back.value()["imu_mount"]["meta"].value<std::string>(), meta);
  EXPECT_EQ(back.value()["calibration"]["hand_model_path"].value<std::string>(), path);
}

// A table whose text would not read back (a key holding an apostrophe) is
// not saved: the file keeps what it held.
TEST_F(ParamFile, ATextThatWouldNotReadBackIsNotWritten) {
  write_text(file, "a = 1\n");
  toml::table t = toml::parse("\"it's\" = 2\n");
  const auto saved = write_param_file(1, "S1", "u_1", t);
  ASSERT_FALSE(saved.ok());
  EXPECT_TRUE(saved.error().to_string().find("failed to serialize params: the TOML text would not read back") !=
              std::string::npos)
      << saved.error().to_string();
  EXPECT_EQ(read_text(file), "a = 1\n");
}

// Neither nested empty tables nor the [meta] stamp count as content, so such a table is treated as
// empty and the old file is removed.
TEST_F(ParamFile, TableOfEmptyTablesRemovesTheFile) {
  write_text(file, "a = 1\n");
  toml::table t = toml::parse("[calibration]\n[imu_mount.thumb]\n[meta]\ndevice_sn = \"S1\"\n");
  ASSERT_TRUE(write_param_file(1, "S1", "u_1", t).ok());
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(ParamFile, ReadErrors) {
  write_text(file, "a = [1,\n");
  auto syntax = read_param_file("u_1", "S1");
  ASSERT_FALSE(syntax.ok());
  EXPECT_TRUE(
      syntax.error().to_string().starts_with("Internal error: failed to parse param file " + file.string() + ": "))
      << syntax.error().to_string();

  // Present but unreadable is not "no file".
  fs::remove(file);
  // A directory at the file's path exists but cannot be read as a file. Treating it as missing
  // would yield an empty table and hide the problem.
  fs::create_directories(file);
  auto dir = read_param_file("u_1", "S1");
  ASSERT_FALSE(dir.ok());
  EXPECT_TRUE(dir.error().to_string().starts_with("Internal error: failed to read param file " + file.string()));

  fs::remove_all(params);
  // Here the parent is a plain file, so the path cannot be resolved. That too must be an error and
  // not an empty table.
  write_text(params, "a file where the directory belongs");
  auto notdir = read_param_file("u_1", "S1");
  ASSERT_FALSE(notdir.ok());
  EXPECT_TRUE(notdir.error().to_string().starts_with("Internal error: failed to read param file "));

  // An id that would step out of the users directory is refused as an id, with its own message
  // instead of a read error.
  auto bad_user = read_param_file("../u", "S1");
  ASSERT_FALSE(bad_user.ok());
  EXPECT_EQ(bad_user.error(), SdkError(SdkError::Internal{"invalid SDK user id for storage: ../u"}));
}

TEST_F(ParamFile, RandomDoublesRoundTripBitForBit) {
  // The fixed seed makes every run use the same values, so a failure can be repeated.
  std::mt19937_64 gen(20261217);
  toml::array values;
  std::vector<std::uint64_t> bits;
  while (bits.size() < 2000) {
    // Random bit patterns cover all exponents, unlike random numbers from a range, which would
    // leave out very small and very large values.
    const std::uint64_t b = gen();
    const double d = std::bit_cast<double>(b);
    if (d != d) continue;  // NaN has no payload in TOML
    values.push_back(d);
    bits.push_back(b);
  }
  // Edge values that random bits would hardly hit: both zeros, the smallest subnormal, the largest
  // finite value and the infinities. The comparison is on bits because 0.0 == -0.0 would hide a
  // lost sign.
  for (double d : {0.0, -0.0, 5e-324, 1.7976931348623157e308, std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity(), 0.1, 1.0 / 3.0}) {
    values.push_back(d);
    bits.push_back(std::bit_cast<std::uint64_t>(d));
  }
  toml::table t;
  t.insert("imu_mount", toml::table{{"meta", "x"}, {"values", values}});
  ASSERT_TRUE(write_param_file(1, "S1", "u_1", t).ok());
  auto back = read_param_file("u_1", "S1");
  ASSERT_TRUE(back.ok());
  const toml::array* arr = back.value()["imu_mount"]["values"].as_array();
  ASSERT_NE(arr, nullptr);
  ASSERT_EQ(arr->size(), bits.size());
  for (std::size_t i = 0; i < bits.size(); ++i)
    ASSERT_EQ(std::bit_cast<std::uint64_t>(arr->get(i)->value<double>().value()), bits[i]) << i;
}

TEST_F(ParamFile, InjectedFailuresLeaveTheOldFile) {
  toml::table first = toml::parse("[imu_mount]\nmeta = \"old\"\n");
  ASSERT_TRUE(write_param_file(1, "S1", "u_1", first).ok());
  const std::string old_text = read_text(file);
  // Paths may hold characters with a meaning in regular expressions, so they are escaped first.
  // The temporary file lies beside the target as .S1.toml., 36 characters of hex digits and
  // dashes, and .tmp.
  const std::string tmp =
      std::regex_replace((params / ".S1.toml.").string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
      "[0-9a-f-]{36}\\.tmp";
  const std::string target = std::regex_replace(file.string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
  struct Case {
    FileCall call;
    std::string pattern;
  };
  // Listed in the order of a save. The target is touched only by the rename, so a failure at any
  // of these steps must leave the old text.
  const std::vector<Case> cases = {
      {FileCall::Open, "failed to create temporary param file " + tmp},
      {FileCall::Write, "failed to write temporary param file " + tmp},
      {FileCall::Fsync, "failed to sync temporary param file " + tmp},
      {FileCall::Rename, "failed to replace param file " + target + " with " + tmp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(file_call_name(c.call));
    toml::table next = toml::parse("[imu_mount]\nmeta = \"new\"\n");
    next.insert("filler", std::string(20000, 'f'));
    FaultyFileOps faulty(c.call);
    // The lambda limits the faulty operations to the call itself; the checks after it use the real
    // file system.
    auto r = [&] {
      ScopedFileOps scope(faulty);
      return write_param_file(1, "S1", "u_1", next);
    }();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(
        std::regex_match(r.error().to_string(), std::regex("Internal error: " + c.pattern + ": " + io_error_text())))
        << r.error().to_string();
    EXPECT_EQ(read_text(file), old_text);
    // A save that failed after creating its temporary file has to remove it again.
    EXPECT_TRUE(temp_files_in(params).empty());
  }
  // Removal of the file for an empty table.
  FaultyFileOps faulty(FileCall::Unlink);
  toml::table empty;
  auto r = [&] {
    ScopedFileOps scope(faulty);
    return write_param_file(1, "S1", "u_1", empty);
  }();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), SdkError(SdkError::Internal{"failed to remove empty param file " + file.string() + ": " +
                                                   io_error_text()}));
  EXPECT_EQ(read_text(file), old_text);
}

}  // namespace
}  // namespace kivo_sdk::params
