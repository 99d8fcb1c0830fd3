/*
 * Checks what the loader accepts, ignores and refuses in a model directory. The tests publish or
 * write a good pair of files, spoil one thing and compare the whole refusal text. An ok result
 * without a value means there is nothing to load, while a partial or inconsistent directory must
 * be an error. With contact.json the data files are checked against that record; without it they
 * are a legacy pair, matched by an id stored in both.
 */
#include "kivo_tactile_calibrator/model_loader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kivo_rt/log.hpp"
#include "kivo_testing/tactile_calibrator/model_fixtures.hpp"
#include "kivo_testing/temp_dir.hpp"
#include "tactile_test_util.hpp"

namespace kivo_tactile_calibrator {
namespace {

using namespace kivo_tactile_calibrator::testing;

// The same id as kPairHex below, two lowercase digits for each of the 16 bytes; the two constants
// must change together.
const std::vector<std::uint8_t> kPairId{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                        0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
constexpr const char* kPairHex = "00112233445566778899aabbccddeeff";

class LoaderDir : public ::testing::Test {
 protected:
  kivo_testing::TempDir tmp_{"kivo_loader_"};
  fs::path dir_ = tmp_.path() / "model";
  // The load test reads this 0.25 back as mu_b[0]; the value is exact in a float, so it can be
  // compared with ==.
  std::vector<std::uint8_t> weights_ = safetensors_bytes(mlp_tensors(0.25f));
  std::vector<std::uint8_t> npz_ = FixtureNpz{}.bytes();

  fs::path at(std::string_view name) const { return dir_ / std::string(name); }
  // Writes the data files and a fresh contact.json from the bytes held by the fixture. A failed
  // ASSERT_TRUE only leaves this function; the calling test goes on with the failure recorded.
  void publish() { ASSERT_TRUE(publish_contact_model(dir_, weights_, npz_, Provenance{}).ok()); }
  // A legacy pair: the two files, the NPZ id `npz_id`, the metadata value `meta`.
  void legacy(std::optional<std::vector<std::uint8_t>> npz_id, std::optional<std::string> meta) {
    fs::create_directories(dir_);
    FixtureNpz n;
    n.contact_pair_id = std::move(npz_id);
    write_bytes(at("contact.npz"), n.bytes());
    std::map<std::string, std::string> m;
    if (meta) m["contact_pair_id"] = *meta;
    // A null pointer stands for no metadata at all, which is a different case from an id with a
    // wrong value.
    write_bytes(at("contact.safetensors"), safetensors_bytes(mlp_tensors(), meta ? &m : nullptr));
  }
  std::string refusal() const { return error_text(load_contact_model_dir(dir_)); }
  std::string load_failed(std::string_view reason) const {
    return fmt::format("contact model load failed at {}: {}", dir_.string(), reason);
  }
};

TEST_F(LoaderDir, PublishedModelLoadsWithOneInfoLine) {
  publish();
  // Started after publish(), so only lines logged by the load are counted.
  kivo::log::ScopedCapture capture(kivo::log::Level::Info);
  auto model = load_contact_model_dir(dir_);
  ASSERT_TRUE(model.ok()) << model.error().to_string();
  ASSERT_TRUE(model->has_value());
  EXPECT_EQ((*model)->mlp->mu_b[0], 0.25f);
  EXPECT_EQ((*model)->params.valid_mask.size(), kModelTaxels);
  const auto lines = capture.sink().lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, "kivo_tactile_calibrator::loader");
  EXPECT_EQ(lines[0].message,
            "kivo_tactile_calibrator: loaded trained model from " + at("contact.safetensors").string());
  auto paths = resolve_contact_model_paths(dir_);
  ASSERT_TRUE(paths.ok() && paths->has_value());
  EXPECT_EQ((*paths)->npz, at("contact.npz"));
}

TEST_F(LoaderDir, NothingToLoad) {
  // Having no model is not an error: no path, a path with no model behind it and an empty
  // directory give an ok result without a value.
  EXPECT_FALSE(load_contact_model_dir(std::nullopt)->has_value());
  EXPECT_FALSE(load_contact_model_dir(fs::path("models/x"))->has_value());
  EXPECT_FALSE(load_contact_model_dir(fs::path())->has_value());
  EXPECT_FALSE(load_contact_model_dir(dir_)->has_value());  // absent
  fs::create_directories(dir_);
  EXPECT_FALSE(load_contact_model_dir(dir_)->has_value());  // empty
}

TEST_F(LoaderDir, CommitMarkerOfAnyKindRefuses) {
  publish();
  // The same text is expected for all three kinds of marker. The published model beneath stays
  // complete, so the marker alone causes the refusal.
  const std::string text = load_failed("model publication is incomplete: contact.json commit marker not finalized");
  write_text(at("contact.json.tmp"), "publishing");
  EXPECT_EQ(refusal(), text);
  fs::remove(at("contact.json.tmp"));
  fs::create_directory(at("contact.json.tmp"));
  EXPECT_EQ(refusal(), text);
  fs::remove(at("contact.json.tmp"));
  // The link's target does not exist. A check that follows links would take the marker for absent
  // and load the model.
  fs::create_symlink(tmp_.path() / "nowhere", at("contact.json.tmp"));
  EXPECT_EQ(refusal(), text);
}

TEST_F(LoaderDir, RecordAgainstTheDataFiles) {
  struct Case {
    const char* name;
    std::function<void(ContactInfo&)> edit;
    std::string reason;
  };
  const Case cases[] = {
      {"digest in upper case",
       [](ContactInfo& i) {
         // Upper case spells the same digest, but the record is still refused: the letter case
         // counts.
         auto& s = i.entries.at("contact.npz").sha256;
         std::transform(s.begin(), s.end(), s.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
       },
       "contact.json fingerprint mismatch (half-written or corrupted model dir)"},
      {"third entry",
       [](ContactInfo& i) {
         // The two real entries stay correct here; one more name in the record is enough for a
         // refusal.
         i.entries.emplace("extra.bin", FileEntry{"00", 1});
       },
       "contact.json fingerprint mismatch (half-written or corrupted model dir)"},
      {"size differs", [](ContactInfo& i) { i.entries.at("contact.safetensors").bytes += 1; },
       "contact.json fingerprint mismatch (half-written or corrupted model dir)"},
      {"state_dim 20", [](ContactInfo& i) { i.contract.state_dim = 20; },
       "contact.json contract mismatch (this build expects 744 taxels / 40 state dims)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores a correct contact.json after the row before. Only the record is edited, the data
    // files stay as published.
    publish();
    ContactInfo info = *inspect_contact_info(dir_).value();
    c.edit(info);
    write_text(at("contact.json"), serialize_contact_info(info).value());
    EXPECT_EQ(refusal(), load_failed(c.reason));
  }
}

TEST_F(LoaderDir, MissingOrIrregularArtifacts) {
  publish();
  fs::rename(at("contact.npz"), tmp_.path() / "real.npz");
  // The link leads to the unchanged contents, so only the kind of the file can be the reason to
  // refuse. This text names the file, where load_failed() names the directory.
  fs::create_symlink(tmp_.path() / "real.npz", at("contact.npz"));
  EXPECT_EQ(refusal(), fmt::format("contact model load failed at {}: model artifact must be a regular file (symlinks "
                                   "and special files are rejected)",
                                   at("contact.npz").string()));
  fs::remove(at("contact.npz"));
  fs::remove(at("contact.safetensors"));
  // Both data files are gone but contact.json is still there, so the directory counts as damaged
  // and not as empty.
  EXPECT_EQ(refusal(), load_failed("contact.json present but a data file is missing (fail closed)"));
}

TEST_F(LoaderDir, LegacyPairs) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::uint8_t>> npz_id;
    std::optional<std::string> meta;
    std::string text;  // empty: loads
  };
  std::string upper = kPairHex;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  auto other = kPairId;
  // Differs from kPairId in the first byte only, 01 in place of 00, and is still a well-formed id.
  other[0] = 1;
  const Case cases[] = {
      {"matching ids", kPairId, kPairHex, ""},
      {"no metadata", kPairId, std::nullopt,
       "model parse: unmarked legacy pair: safetensors metadata lacks contact_pair_id; explicitly migrate the trusted "
       "pair by writing contact.json"},
      {"id in upper case", kPairId, upper,
       "model parse: legacy safetensors contact_pair_id must be 32 lowercase hex "
       "characters"},
      {"15 id bytes", std::vector<std::uint8_t>(kPairId.begin(), kPairId.begin() + 15), kPairHex,
       "contract violation: npz field contact_pair_id shape has 15 elements, expected 16"},
      {"ids differ", other, kPairHex,
       "model parse: legacy pair ID mismatch between contact.npz and contact.safetensors"},
      {"no npz id", std::nullopt, kPairHex, "model parse: npz field contact_pair_id: missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each row without files from the row before; legacy() writes no contact.json, which is
    // what selects the legacy check.
    fs::remove_all(dir_);
    legacy(c.npz_id, c.meta);
    auto model = load_contact_model_dir(dir_);
    if (c.text.empty()) {
      ASSERT_TRUE(model.ok()) << model.error().to_string();
      EXPECT_TRUE(model->has_value());
    } else {
      EXPECT_EQ(error_text(model), c.text);
      // A refused pair stays as it was.
      EXPECT_TRUE(fs::exists(at("contact.npz")) && fs::exists(at("contact.safetensors")));
    }
  }
  // Goes on from the last row, which left both files in place; now contact.safetensors stands
  // alone.
  fs::remove(at("contact.npz"));
  EXPECT_EQ(refusal(),
            load_failed("incomplete legacy model: only one of contact.safetensors/contact.npz present (fail closed)"));
}

TEST_F(LoaderDir, OnlyTheCommitRecord) {
  fs::create_directories(dir_);
  ContactInfo info;
  // The digests and sizes are made up. They do not matter, because the missing files are reported
  // first.
  info.entries.emplace("contact.npz", FileEntry{"00", 1});
  info.entries.emplace("contact.safetensors", FileEntry{"00", 1});
  write_text(at("contact.json"), serialize_contact_info(info).value());
  EXPECT_EQ(refusal(), load_failed("contact.json present but a data file is missing (fail closed)"));
}

TEST_F(LoaderDir, ParametersOnlyAndTheTrainedModelCheck) {
  // The directory does not exist yet, and the check reports that as a value with loaded false, not
  // as an error.
  EXPECT_EQ(verify_contact_model(dir_).value().loaded, false);
  FixtureNpz n;
  n.valid_mask.assign(kModelTaxels, 0);
  n.valid_mask[1] = n.valid_mask[2] = 1;
  // Above the accepted range: it comes back as 2.0 below, limited and not refused.
  n.thr_scale_user = 9.0f;
  // Has to be set before publish(), which writes the bytes held in npz_.
  npz_ = n.bytes();
  publish();
  auto params = load_contact_npz_params(dir_);
  ASSERT_TRUE(params.ok() && params->has_value());
  EXPECT_EQ((*params)->thr_scale_user, 2.0f);
  const ContactModelCheck c = verify_contact_model(dir_).value();
  EXPECT_TRUE(c.loaded);
  EXPECT_EQ(c.alive_taxels, 2u);
  EXPECT_TRUE(c.threshold_ok);
}

}  // namespace
}  // namespace kivo_tactile_calibrator
