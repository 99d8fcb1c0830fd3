/*
 * Exercises the model directory from both sides: the text of contact.json and its strict reader,
 * then the publication that puts contact.npz and contact.safetensors beside it. A publication
 * writes the marker contact.json.tmp ahead of the data files, and after a success the marker is
 * gone. contact.json carries the size and SHA-256 of both data files, so a reader can tell whether
 * the three belong together. The fault and kill tests rely on this rule: after an interruption
 * either the hashes match or the marker is still there. The last tests write arrays into an
 * in-memory NPZ and read them back.
 */
#include "kivo_tactile_calibrator/contact_artifacts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "kivo_testing/faulty_file_ops.hpp"
#include "kivo_testing/temp_dir.hpp"
#include "tactile_test_util.hpp"

namespace kivo_tactile_calibrator {
namespace {

using namespace kivo_tactile_calibrator::testing;
using kivo_testing::FaultyFileOps;
using kivo_testing::FileCall;

// Sizes and hashes are computed from the strings passed in, so a test can rebuild the expected
// record from the same contents. format_version, contract, run_id and trained_at keep their
// defaults.
ContactInfo info_for(std::string_view weights, std::string_view npz, std::optional<std::string> device_sn) {
  ContactInfo info;
  info.entries.emplace("contact.safetensors", FileEntry{sha256_hex(bytes_of(weights)), weights.size()});
  info.entries.emplace("contact.npz", FileEntry{sha256_hex(bytes_of(npz)), npz.size()});
  info.provenance.device_sn = std::move(device_sn);
  return info;
}

TEST(ContactInfoText, WrittenForm) {
  // info_for inserts the safetensors entry first, yet the expected text lists contact.npz first:
  // entries are written in name order, not insertion order. The doubled braces are fmt escapes for
  // single ones.
  auto text = serialize_contact_info(info_for("S", "N", "S1"));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, fmt::format(R"({{
  "format_version": 1,
  "contract": {{
    "tactile_pixels": 744,
    "state_dim": 40
  }},
  "entries": {{
    "contact.npz": {{
      "sha256": "{}",
      "bytes": 1
    }},
    "contact.safetensors": {{
      "sha256": "{}",
      "bytes": 1
    }}
  }},
  "provenance": {{
    "device_sn": "S1",
    "run_id": null,
    "trained_at": null
  }}
}})",
                               sha256_hex(bytes_of("N")), sha256_hex(bytes_of("S"))));
  // The exact length and digest pin the whole text, including the two-space indent and the absence
  // of a final newline. Any change to the layout has to change these two values as well.
  EXPECT_EQ(text->size(), 467u);
  EXPECT_EQ(sha256_hex(bytes_of(*text)), "84074587577f547fd61b67c7011d2edf82d6cb0ba2c021403175c77e8e7a2990");
  auto back = parse_contact_info(*text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, info_for("S", "N", "S1"));
}

// 0xc3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte (those run from 0x80 to
// 0xbf). The serializer reports an error instead of writing or replacing the bytes.
TEST(ContactInfoText, TextThatIsNotUtf8CannotBeWritten) {
  EXPECT_FALSE(serialize_contact_info(info_for("S", "N", std::string("\xc3\x28"))).ok());
}

// The two entries list sha256 and bytes in opposite orders, so each case that parses also shows
// that member order inside an entry is free. "ab" and "cd" are accepted although they are far
// shorter than a SHA-256 digest: parsing does not check the digest's length.
constexpr std::string_view kEntries =
    R"("entries": {"contact.npz": {"sha256": "ab", "bytes": 2}, "contact.safetensors": {"bytes": 3, "sha256": "cd"}})";

TEST(ContactInfoText, ReadStrictly) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: parses
  };
  const std::string contract = R"("contract": {"tactile_pixels": 744, "state_dim": 40})";
  // Left without its closing brace so that a case can append further members before closing the
  // object itself.
  const std::string base = R"({"format_version": 1, )" + contract + ", " + std::string(kEntries);
  // Unknown members are ignored and a missing provenance falls back to its default, but a null
  // provenance, a missing required member and a repeated name are errors. The repeated "a" shows
  // that this holds for entry names too, where a plain map insert would silently keep one of the
  // two. 4294967296 is 2^32, one more than an unsigned 32-bit version can hold.
  const Case cases[] = {
      {"provenance missing", base + "}", ""},
      {"members in another order, extra member",
       "{" + std::string(kEntries) + R"(, "extra": [1, {"x": null}], "format_version": 1, )" + contract + "}", ""},
      {"provenance members missing or null", base + R"(, "provenance": {"run_id": null}})", ""},
      {"provenance null", base + R"(, "provenance": null})",
       "invalid type: null, expected struct Provenance at line 1 column "},
      {"no contract", R"({"format_version": 1, )" + std::string(kEntries) + "}", "missing field `contract`"},
      {"no entries", R"({"format_version": 1, )" + contract + "}", "missing field `entries`"},
      {"no format_version", "{" + contract + ", " + std::string(kEntries) + "}", "missing field `format_version`"},
      {"repeated member", base + R"(, "format_version": 1})", "duplicate field `format_version`"},
      {"repeated entry",
       R"({"format_version": 1, )" + contract +
           R"(, "entries": {"a": {"sha256": "", "bytes": 0}, "a": {"sha256": "", "bytes": 0}}})",
       "duplicate field `a`"},
      {"entry without bytes", R"({"format_version": 1, )" + contract + R"(, "entries": {"a": {"sha256": ""}}})",
       "missing field `bytes`"},
      {"contract without state_dim",
       R"({"format_version": 1, "contract": {"tactile_pixels": 744}, )" + std::string(kEntries) + "}",
       "missing field `state_dim`"},
      {"version beyond 32 bits", R"({"format_version": 4294967296, )" + contract + ", " + std::string(kEntries) + "}",
       "invalid value"},
      {"array for an object", R"([1, )" + contract + "]", "invalid type"},
      {"trailing text", base + "} x", "trailing characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_contact_info(c.text);
    // The cases that parse share kEntries and carry no provenance value other than null, so one
    // set of expectations fits them all.
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->entries.size(), 2u);
      EXPECT_EQ(r->entries.at("contact.safetensors"), (FileEntry{"cd", 3}));
      EXPECT_EQ(r->provenance, Provenance{});
    } else {
      ASSERT_FALSE(r.ok());
      // Matched as a substring, because the message goes on with a line and column that the table
      // leaves out.
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }
}

// The data files may be up to 64 MiB (67,108,864 bytes) each, while the JSON record is held to 64
// KiB (65,536 bytes).
TEST(ContactArtifactPaths, NamesAndLimits) {
  const fs::path dir = "/m";
  EXPECT_EQ(contact_artifact_path(dir, ContactArtifact::Safetensors).path, "/m/contact.safetensors");
  EXPECT_EQ(contact_artifact_path(dir, ContactArtifact::Safetensors).limit, 67'108'864u);
  EXPECT_EQ(contact_artifact_path(dir, ContactArtifact::Npz).path, "/m/contact.npz");
  EXPECT_EQ(contact_artifact_path(dir, ContactArtifact::Npz).limit, 67'108'864u);
  EXPECT_EQ(contact_artifact_path(dir, ContactArtifact::Json).path, "/m/contact.json");
  EXPECT_EQ(contact_artifact_path(dir, ContactArtifact::Json).limit, 65'536u);
}

// Gives each test its own temporary tree. The model directory itself is not created here:
// publish_contact_model makes it, and tests that place files by hand must call create_directories
// first.
class ModelDir : public ::testing::Test {
 protected:
  // Must stay declared before dir_, whose initializer calls tmp_.path(); members are initialized
  // in declaration order.
  kivo_testing::TempDir tmp_{"kivo_contact_"};
  fs::path dir_ = tmp_.path() / "models" / "S1";
  fs::path at(std::string_view name) const { return dir_ / std::string(name); }

  // The directory's names, apart from the artifacts themselves.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    // The directory has to exist, since this form of directory_iterator throws otherwise. The
    // marker contact.json.tmp is not one of the excluded names, so it counts as a leftover.
    for (const auto& e : fs::directory_iterator(dir_)) {
      const std::string n = e.path().filename().string();
      if (n != "contact.json" && n != "contact.npz" && n != "contact.safetensors") out.push_back(n);
    }
    return out;
  }
};

TEST_F(ModelDir, PublishedModelCarriesItsFingerprints) {
  const auto weights = bytes_of("weights-v1");
  const auto npz = bytes_of("npz-bytes-v1");
  // dir_ and its parent "models" do not exist yet, so this also shows that publishing creates the
  // missing directories.
  ASSERT_TRUE(publish_contact_model(dir_, weights, npz, Provenance{"SN-7", std::nullopt, std::nullopt}).ok());
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(read_bytes(at("contact.safetensors")), weights);
  EXPECT_EQ(read_bytes(at("contact.npz")), npz);
  auto info = inspect_contact_info(dir_);
  ASSERT_TRUE(info.ok()) << info.error().to_string();
  // The result has two layers: an error means the record could not be accepted, while an empty
  // optional means there is no record.
  ASSERT_TRUE(info->has_value());
  const ContactInfo& i = **info;
  EXPECT_EQ(i.format_version, 1u);
  EXPECT_EQ(i.contract, ContactContract{});
  ASSERT_EQ(i.entries.size(), 2u);
  EXPECT_EQ(i.entries.begin()->first, "contact.npz");
  // The expected hashes come from the files as read back from disk, which ties the record to what
  // was really stored and not just to the input buffers.
  EXPECT_EQ(i.entries.at("contact.npz"), (FileEntry{sha256_hex(read_bytes(at("contact.npz"))), npz.size()}));
  EXPECT_EQ(i.entries.at("contact.safetensors"),
            (FileEntry{sha256_hex(read_bytes(at("contact.safetensors"))), weights.size()}));
  EXPECT_EQ(i.provenance.device_sn, "SN-7");
  const std::string text = read_text(at("contact.json"));
  EXPECT_NE(text.find("\n  \"entries\": {\n    \"contact.npz\""), std::string::npos);
  EXPECT_NE(text.back(), '\n');
}

// A directory without contact.json and a directory that does not exist give the same answer,
// success with an empty optional, so a caller need not check for the directory first.
TEST_F(ModelDir, NoCommitRecordIsNotAnError) {
  fs::create_directories(dir_);
  auto info = inspect_contact_info(dir_);
  ASSERT_TRUE(info.ok());
  EXPECT_FALSE(info->has_value());
  auto missing_dir = inspect_contact_info(tmp_.path() / "nowhere");
  ASSERT_TRUE(missing_dir.ok());
  EXPECT_FALSE(missing_dir->has_value());
}

// A newer version gets its own error kind, Unsupported, so a caller can tell it from a damaged
// record, which is reported as a model parse error.
TEST_F(ModelDir, NewerFormatIsUnsupported) {
  fs::create_directories(dir_);
  write_text(at("contact.json"),
             R"({"format_version": 2, "contract": {"tactile_pixels": 744, "state_dim": 40}, "entries": {}})");
  auto info = inspect_contact_info(dir_);
  ASSERT_FALSE(info.ok());
  EXPECT_TRUE(info.error().is<TactileCalibratorError::Unsupported>());
  EXPECT_EQ(info.error().to_string(),
            fmt::format("unsupported: contact_info: {} declares format_version 2 > supported 1",
                        at("contact.json").string()));
}

TEST_F(ModelDir, ParseFailureNamesThePath) {
  fs::create_directories(dir_);
  // The text is 21 characters long and the missing member is noticed at the closing brace, hence
  // column 21 in the expected message.
  write_text(at("contact.json"), R"({"format_version": 1})");
  EXPECT_EQ(error_text(inspect_contact_info(dir_)),
            fmt::format("model parse: contact_info: parse {}: missing field `contract` at line 1 column 21",
                        at("contact.json").string()));
}

TEST_F(ModelDir, CommitRecordSizeLimit) {
  fs::create_directories(dir_);
  const std::string doc =
      R"({"format_version": 1, "contract": {"tactile_pixels": 744, "state_dim": 40}, "entries": {}})";
  // Padded with blanks to the limit, then one byte more.
  write_text(at("contact.json"), doc + std::string(65'536 - doc.size(), ' '));
  auto at_limit = inspect_contact_info(dir_);
  ASSERT_TRUE(at_limit.ok()) << at_limit.error().to_string();
  EXPECT_TRUE(at_limit->has_value());
  write_text(at("contact.json"), doc + std::string(65'537 - doc.size(), ' '));
  EXPECT_EQ(
      error_text(inspect_contact_info(dir_)),
      fmt::format("model parse: contact_info: {} is 65537 bytes, above 65536-byte limit", at("contact.json").string()));
}

TEST_F(ModelDir, ArtifactsMustBeRegularFiles) {
  fs::create_directories(dir_);
  write_text(tmp_.path() / "real.json", "{}");
  // The link points to an existing regular file, so the refusal shows that the link itself is
  // examined. Had it been followed, "{}" would have produced a missing field error instead.
  fs::create_symlink(tmp_.path() / "real.json", at("contact.json"));
  ASSERT_EQ(::mkfifo(at("contact.npz").c_str(), 0600), 0);
  // Holds a placeholder for the path and is used twice. As it is not a compile-time constant, fmt
  // accepts it only through fmt::runtime.
  const std::string refused =
      "model parse: contact_info: {} must be a regular file (symlinks and special files are "
      "rejected)";
  EXPECT_EQ(error_text(inspect_contact_info(dir_)), fmt::format(fmt::runtime(refused), at("contact.json").string()));
  // A FIFO is refused from its metadata, never opened (which would block).
  EXPECT_EQ(error_text(read_contact_info(at("contact.npz"), kMaxModelFileBytes)),
            fmt::format(fmt::runtime(refused), at("contact.npz").string()));
  // Read directly, a file that does not exist is an error with the system's text;
  // inspect_contact_info is the call that turns absence into an empty optional.
  EXPECT_EQ(error_text(read_contact_info(at("contact.safetensors"), kMaxModelFileBytes)),
            fmt::format("model parse: contact_info: inspect {}: {}", at("contact.safetensors").string(),
                        std::strerror(ENOENT)));
}

// Stops a first publication at its last data file. The directory was empty before, so no older
// weights can stand in for the missing ones, and the marker is what tells a reader that the set is
// incomplete.
TEST_F(ModelDir, FailedWeightsLeaveTheMarker) {
  const auto weights = bytes_of("weights-v2");
  // Writes: the marker, contact.npz, contact.safetensors.
  FaultyFileOps faulty(FileCall::Write, 3);
  // Declared outside the block and given a value so the result outlives the scope. The faulty
  // operations are installed just for the publication; the checks below run after the block has
  // ended.
  TactileResult<kivo::Unit> r = kivo::Unit{};
  {
    kivo_core::ScopedFileOps scope(faulty);
    r = publish_contact_model(dir_, weights, bytes_of("npz"), Provenance{});
  }
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is<TactileCalibratorError::ModelParse>());
  // rfind with position 0 tests for a prefix. The temporary's name ends in a part that varies, so
  // the full message cannot be compared.
  EXPECT_EQ(r.error().to_string().rfind(
                "model parse: contact_info: write " + (dir_ / ".contact.safetensors.write.").string(), 0),
            0u)
      << r.error().to_string();
  EXPECT_EQ(read_text(at("contact.json.tmp")), "publishing");
  // The temporary for the weights has been removed after the failed write, so the marker is the
  // one extra name.
  EXPECT_EQ(leftovers(), std::vector<std::string>{"contact.json.tmp"});
  EXPECT_FALSE(fs::exists(at("contact.safetensors")));
}

// Covers publish_contact_info, which replaces a single file. Unlike publish_contact_model it does
// not create the parent directory, so a missing one surfaces as a failure to create the temporary.
TEST_F(ModelDir, PublishOneFileTexts) {
  EXPECT_EQ(error_text(publish_contact_info("/", bytes_of("x"))), "model parse: contact_info: / has no parent");
  fs::create_directories(dir_);
  // 0xff never occurs in valid UTF-8, so this name is rejected before any file appears under it.
  EXPECT_EQ(error_text(publish_contact_info(at("bad\xff"), bytes_of("x"))),
            fmt::format("model parse: contact_info: invalid file name {}", at("bad\xff").string()));
  EXPECT_EQ(error_text(publish_contact_info(tmp_.path() / "no_dir" / "f", bytes_of("x")))
                .rfind("model parse: contact_info: create " + (tmp_.path() / "no_dir" / ".f.write.").string(), 0),
            0u);
  // Two publications of one name in one process use distinct temporaries.
  ASSERT_TRUE(publish_contact_info(at("f"), bytes_of("one")).ok());
  ASSERT_TRUE(publish_contact_info(at("f"), bytes_of("two")).ok());
  EXPECT_EQ(read_text(at("f")), "two");
  EXPECT_TRUE(temp_files_in(dir_).empty());
}

// Failing each file call of a publication in turn: every artifact holds its
// old or its new bytes, and a directory whose contact.json does not describe
// the data files beside it keeps its marker; nothing else is left behind.
TEST_F(ModelDir, FaultSweepKeepsOldOrNewFiles) {
  // Old and new contents differ in both length and bytes, so a truncated or mixed file equals
  // neither version.
  const auto w1 = bytes_of("weights-old"), n1 = bytes_of("npz-old");
  const auto w2 = bytes_of("weights-new!"), n2 = bytes_of("npz-new!");
  // The loop has no fixed bound because the number of file calls is not written down here. If a
  // publication makes N calls, rounds 1 to N each fail one of them; in round N + 1 the fault does
  // not fire, and the loop ends after checking that undisturbed run.
  for (int nth = 1;; ++nth) {
    SCOPED_TRACE(nth);
    // Each round starts again from a complete old model, so a marker or a new file from the
    // previous round cannot affect this one.
    fs::remove_all(dir_);
    ASSERT_TRUE(publish_contact_model(dir_, w1, n1, Provenance{"A", std::nullopt, std::nullopt}).ok());
    FaultyFileOps faulty(FileCall::Any, nth);
    TactileResult<kivo::Unit> r = kivo::Unit{};
    {
      kivo_core::ScopedFileOps scope(faulty);
      r = publish_contact_model(dir_, w2, n2, Provenance{"B", std::nullopt, std::nullopt});
    }
    const auto w = read_bytes(at("contact.safetensors"));
    const auto n = read_bytes(at("contact.npz"));
    EXPECT_TRUE(w == w1 || w == w2);
    EXPECT_TRUE(n == n1 || n == n2);
    auto info = inspect_contact_info(dir_);
    // Whichever call failed, contact.json must still be present and parse: the old record may be
    // out of date for a while, but it is never missing or cut short.
    ASSERT_TRUE(info.ok()) << info.error().to_string();
    ASSERT_TRUE(info->has_value());
    const bool consistent = (*info)->entries.at("contact.safetensors").sha256 == sha256_hex(w) &&
                            (*info)->entries.at("contact.npz").sha256 == sha256_hex(n);
    const bool marked = fs::exists(at("contact.json.tmp"));
    // This is the rule a reader depends on. For example, new npz bytes beside the old record give
    // a hash mismatch, which is acceptable just because the marker is still there to announce it.
    EXPECT_TRUE(consistent || marked);
    for (const std::string& name : leftovers()) EXPECT_EQ(name, "contact.json.tmp");
    // A success (the failing call was the close of a directory already
    // flushed) has published the new model.
    if (r.ok()) {
      EXPECT_FALSE(marked);
      EXPECT_EQ(w, w2);
      EXPECT_EQ(n, n2);
    }
    if (!faulty.fired()) break;
  }
}

TEST_F(ModelDir, KilledPublisherLeavesAConsistentOrMarkedDirectory) {
  // The two models differ in size and in fill value, so a file holding part of one and part of the
  // other would match neither. The large size also makes a write take longer, giving the kill more
  // chance to land inside one.
  const std::vector<std::uint8_t> weights[] = {std::vector<std::uint8_t>(200'000, 1),
                                               std::vector<std::uint8_t>(300'000, 2)};
  const std::vector<std::uint8_t> npz[] = {bytes_of("npz-a"), bytes_of("npz-b")};
  ASSERT_TRUE(publish_contact_model(dir_, weights[0], npz[0], Provenance{}).ok());
  // The directory is not reset between rounds, so later publications start from whatever the
  // previous kill left, a marker included.
  for (int round = 1; round <= 6; ++round) {
    SCOPED_TRACE(round);
    const int done = run_and_kill_writer(
        [&](int i) { return publish_contact_model(dir_, weights[i % 2], npz[i % 2], Provenance{}).ok(); }, round);
    ASSERT_GE(done, round);
    auto info = inspect_contact_info(dir_);
    ASSERT_TRUE(info.ok()) << info.error().to_string();
    ASSERT_TRUE(info->has_value());
    const auto w = read_bytes(at("contact.safetensors"));
    const auto n = read_bytes(at("contact.npz"));
    EXPECT_TRUE(w == weights[0] || w == weights[1]);
    const bool consistent = (*info)->entries.at("contact.safetensors").sha256 == sha256_hex(w) &&
                            (*info)->entries.at("contact.npz").sha256 == sha256_hex(n);
    // leftovers() is not checked here, in contrast to the fault sweep: a killed process gets no
    // chance to remove its temporaries.
    EXPECT_TRUE(consistent || fs::exists(at("contact.json.tmp")));
  }
}

TEST(WriteNpz, ArraysReadBack) {
  auto writer = kivo_formats::tensorfile::NpzWriter::in_memory();
  const std::vector<float> thresholds(744, 2.5f);
  const std::vector<double> mean(40, -0.25);
  const std::uint64_t taxels[] = {744};
  const std::uint64_t state[] = {40};
  ASSERT_TRUE(write_npz(writer, "z_threshold", taxels, std::span<const float>(thresholds)).ok());
  ASSERT_TRUE(write_npz(writer, "state_mean", state, std::span<const double>(mean)).ok());
  const float scale = 1.0f;
  // An empty shape denotes a scalar. Its element count is the empty product, 1, so exactly one
  // value has to be supplied.
  ASSERT_TRUE(write_npz(writer, "thr_scale_user", {}, std::span<const float>(&scale, 1)).ok());
  // finish() has to come before take_bytes(): it completes the archive, and the reader needs the
  // complete archive.
  ASSERT_TRUE(writer.finish().ok());
  const auto bytes = writer.take_bytes();
  auto reader = kivo_formats::tensorfile::NpzReader::open_bytes(bytes);
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(*reader->read("z_threshold", 1 << 20)->as_f32(), thresholds);
  EXPECT_EQ(*reader->read("state_mean", 1 << 20)->as_f64(), mean);
  auto s = reader->read("thr_scale_user", 1 << 20);
  EXPECT_TRUE(s->shape.empty());
  EXPECT_EQ(*s->as_f32(), std::vector<float>{1.0f});
}

// A shape of 4 with 3 values is an inconsistency that shows up when the array is finished, so the
// message names the finish step as well as the array.
TEST(WriteNpz, FailuresNameTheArrayAndTheStep) {
  auto writer = kivo_formats::tensorfile::NpzWriter::in_memory();
  const std::vector<float> short_values(3, 0.0f);
  const std::uint64_t shape[] = {4};
  auto r = write_npz(writer, "bias_offset", shape, std::span<const float>(short_values));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("npz finish bias_offset: ", 0), 0u) << r.error();
}

}  // namespace
}  // namespace kivo_tactile_calibrator
