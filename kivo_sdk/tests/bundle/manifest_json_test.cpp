// manifest.json: the written text, the strict reader, the vocabulary and the
// version rules.
#include "kivo_sdk/bundle/manifest_json.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kivo_sdk/bundle/version_rules.hpp"

namespace kivo_sdk::bundle {
namespace {

// Checks the JSON form of a bundle manifest in both directions, the words and byte codes behind
// component states and reasons, and the rules that depend on the manifest version. full_manifest
// supplies a value with a user section and one device, and text_of turns it into text. The reader
// tests then edit that text and hand it to parse_manifest, so they rely on the writer's exact
// spelling and spacing. The version tests work on the structures directly, without going through
// JSON. Changing a value here, such as the 7 frames of the bag, also breaks the text replacements
// that search for it.
BundleManifest full_manifest() {
  BundleManifest m;
  m.created_at = "2026-12-19T07:00:00.123+00:00";
  m.owner = OwnerMeta{"u_1", "Ann", false};
  UserMeta user;
  user.hand_models.left = {ComponentState::Present, std::nullopt, "user/hand-models/left_hand.urdf", "ab"};
  user.hand_models.right = {ComponentState::Missing, ComponentReason::FileMissing, std::nullopt, std::nullopt};
  m.user = user;
  DeviceManifest d;
  d.device_sn = "GL-1";
  d.tactile.model = {ComponentState::Present, std::nullopt, "s1", "s2", "s3"};
  d.tactile.params.sensitivity = 2.0;
  d.tactile.runs.push_back({ComponentState::Present, std::nullopt, "run_2", "u_1"});
  d.bags.push_back({"devices/GL-1/tactile-runs/run_2/step1_fist.bag", "cd", 7});
  m.devices.push_back(d);
  return m;
}

std::string text_of(const BundleManifest& m) { return serialize_manifest(m).value(); }

// The whole text is compared, so indentation, member order and number spelling are all pinned. The
// manifest has no user section although it is version 3: the writer accepts that, and
// check_manifest_version is what reports it. Absent optionals vanish from the text, while the
// empty run and bag lists stay as [].
TEST(BundleManifestJson, WritesMembersInOrderPrettyAndLeavesOutAbsentOptionals) {
  BundleManifest m;
  m.created_at = "2026-12-19T07:00:00+00:00";
  m.owner = OwnerMeta{"", "Default", true};
  DeviceManifest d;
  d.device_sn = "GL-1";
  // The three empty values after the reason leave no trace in the text, so the model object holds
  // just its state and reason.
  d.tactile.model = {ComponentState::Missing, ComponentReason::IncompletePair, {}, {}, {}};
  // A whole-number float is written as 2.0, not as 2.
  d.tactile.params.sensitivity = 2.0;
  m.devices.push_back(d);
  EXPECT_EQ(text_of(m), R"({
  "kind": "kivo_user_data",
  "manifestVersion": 3,
  "createdAt": "2026-12-19T07:00:00+00:00",
  "owner": {
    "sdkUserId": "",
    "displayName": "Default",
    "isDefault": true
  },
  "devices": [
    {
      "deviceSn": "GL-1",
      "tactile": {
        "shape": [
          24,
          31
        ],
        "pixels": 744,
        "model": {
          "state": "missing",
          "reason": "incomplete_pair"
        },
        "params": {
          "sensitivity": 2.0
        },
        "runs": []
      },
      "bags": []
    }
  ]
})");
}

TEST(BundleManifestJson, ReadsBackWhatItWrites) {
  const BundleManifest m = full_manifest();
  EXPECT_EQ(parse_manifest(text_of(m)).value(), m);
  // The second round covers what the first cannot: an older version number, no user section, and a
  // device with an IK section.
  BundleManifest legacy = m;
  legacy.manifest_version = 2;
  legacy.user.reset();
  IkMeta ik;
  ik.active_profile = "b";
  ik.custom_override_ignored = true;
  // Profile b is added before a on purpose, so that the order check below would fail if profiles
  // were written in order of insertion.
  ik.profiles["b"] = {ComponentState::Present, std::nullopt, "b.urdf", "ee"};
  ik.profiles["a"] = {ComponentState::Skipped, ComponentReason::NotSdkManaged, std::nullopt, std::nullopt};
  legacy.devices[0].ik = ik;
  const std::string text = text_of(legacy);
  EXPECT_EQ(parse_manifest(text).value(), legacy);
  EXPECT_EQ(text.find("\"user\""), std::string::npos);
  // The longer search text for b matters: the active profile is also "b", and a bare search would
  // find that value instead of the profile's key.
  EXPECT_LT(text.find("\"a\""), text.find("\"b\": {"));  // profiles in ascending order
}

// Null and a missing key give the same result for an optional member. The unknown keys are put at
// several depths, since skipping them at the top level alone would not cover the nested objects.
TEST(BundleManifestJson, NullMeansAbsentAndUnknownKeysAreSkippedAnywhere) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(text_of(full_manifest()));
  doc["user"] = nullptr;
  // The skipped value is itself nested, an array holding an object with a null, so the reader has
  // to pass over a whole subtree and not just one scalar.
  doc["extra"] = {{"nested", {1, 2, {{"x", nullptr}}}}};
  doc["owner"]["nickname"] = "x";
  doc["devices"][0]["tactile"]["model"]["future"] = true;
  doc["devices"][0]["bags"][0]["compressed"] = 1.5;
  doc["devices"][0]["tactile"]["params"]["sensitivity"] = nullptr;
  doc["devices"][0]["tactile"]["runs"][0]["sourceUserId"] = nullptr;
  const auto m = parse_manifest(doc.dump());
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_FALSE(m->user.has_value());
  EXPECT_FALSE(m->devices[0].tactile.params.sensitivity.has_value());
  EXPECT_FALSE(m->devices[0].tactile.runs[0].source_user_id.has_value());
  // The bag that gained an unknown key still equals the original, so skipping the key did not
  // disturb the members beside it.
  EXPECT_EQ(m->devices[0].bags, full_manifest().devices[0].bags);
}

TEST(BundleManifestJson, IntegerSensitivityReadsAsFloat) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(text_of(full_manifest()));
  // The integer is dumped as 2 without a decimal point. Widening works in this direction alone: an
  // integer member given as 744.0 is refused in the next test.
  doc["devices"][0]["tactile"]["params"]["sensitivity"] = 2;
  EXPECT_EQ(parse_manifest(doc.dump()).value().devices[0].tactile.params.sensitivity, 2.0);
}

// Each edit of a valid manifest makes it unreadable, with the reader's text.
TEST(BundleManifestJson, RefusesWhatIsNotExactlyTheManifest) {
  const std::string good = text_of(full_manifest());
  // Parses the valid text afresh on each call, so an edit in one case does not carry over into the
  // next.
  auto edited = [&](auto&& edit) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::parse(good);
    edit(doc);
    return doc.dump();
  };
  // Works on the raw text, because a parsed JSON object cannot hold the same key twice. It changes
  // the first match only, and the search text must follow the writer's spacing. If nothing
  // matches, the expectation prints the text looked for before replace throws on the invalid
  // position.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string t = good;
    const std::size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  };
  struct Case {
    const char* name;
    std::string text;
    const char* message_part;
  };
  // The cases cover repeated and missing keys, null in a required member, unknown words, wrong
  // types and numbers out of range. 4294967296 is one more than a 32-bit unsigned count can hold.
  // The repeated profile shows that keys chosen by the user are checked for duplicates just like
  // fixed member names.
  const Case cases[] = {
      {"repeated top-level key", replaced("\"kind\": \"kivo_user_data\",", "\"kind\": \"a\", \"kind\": \"b\","),
       "duplicate field `kind`"},
      {"repeated nested key", replaced("\"frames\": 7", "\"frames\": 7, \"frames\": 7"), "duplicate field `frames`"},
      {"missing kind", edited([](auto& d) { d.erase("kind"); }), "missing field `kind`"},
      {"missing devices", edited([](auto& d) { d.erase("devices"); }), "missing field `devices`"},
      {"missing run name", edited([](auto& d) { d["devices"][0]["tactile"]["runs"][0].erase("name"); }),
       "missing field `name`"},
      {"missing model state", edited([](auto& d) { d["devices"][0]["tactile"]["model"].erase("state"); }),
       "missing field `state`"},
      {"null required", edited([](auto& d) { d["createdAt"] = nullptr; }), "invalid type: null"},
      {"reason unknown", edited([](auto& d) { d["devices"][0]["tactile"]["model"]["reason"] = "unknown"; }),
       "unknown variant `unknown`"},
      {"state unknown", edited([](auto& d) { d["user"]["handModels"]["left"]["state"] = "gone"; }),
       "unknown variant `gone`"},
      {"version 3.0", replaced("\"manifestVersion\": 3", "\"manifestVersion\": 3.0"), "invalid type: floating point"},
      {"negative version", replaced("\"manifestVersion\": 3", "\"manifestVersion\": -1"), "invalid value"},
      {"frames past u32", replaced("\"frames\": 7", "\"frames\": 4294967296"), "invalid value"},
      {"pixels 744.0", replaced("\"pixels\": 744", "\"pixels\": 744.0"), "invalid type: floating point"},
      {"shape of three", edited([](auto& d) {
         // 24 x 31 x 1 is still 744, so the shape would agree with the pixel count; it is refused
         // for its third element.
         d["devices"][0]["tactile"]["shape"] = {24, 31, 1};
       }),
       "trailing"},
      {"shape of one", edited([](auto& d) { d["devices"][0]["tactile"]["shape"] = {24}; }), "invalid length 1"},
      {"shape past u16", edited([](auto& d) {
         // 65536 is one past the largest 16-bit unsigned value, 65535, while 31 fits.
         d["devices"][0]["tactile"]["shape"] = {65536, 31};
       }),
       "invalid value"},
      {"default flag as text", edited([](auto& d) { d["owner"]["isDefault"] = "true"; }), "invalid type"},
      {"devices as object", edited([](auto& d) { d["devices"] = nlohmann::ordered_json::object(); }), "invalid type"},
      {"owner as array", edited([](auto& d) {
         // The values stand in the order of the owner's members, but the reader wants an object
         // with names and does not take them by position.
         d["owner"] = {"u_1", "Ann", false};
       }),
       "invalid type"},
      {"repeated profile",
       replaced("\"bags\": [",
                "\"ik\": {\"customOverrideIgnored\": false, \"profiles\": {\"p\": {\"state\": "
                "\"present\"}, \"p\": {\"state\": \"present\"}}}, \"bags\": ["),
       "duplicate field `p`"},
      {"trailing text", good + " {}", "trailing characters"},
  };
  for (const Case& c : cases) {
    const auto m = parse_manifest(c.text);
    // An accepted case ends the test here, because there would be no error text to look at; a
    // wrong text below merely fails and lets the remaining cases run.
    ASSERT_FALSE(m.ok()) << c.name;
    EXPECT_NE(m.error().find(c.message_part), std::string::npos) << c.name << ": " << m.error();
  }
}

TEST(BundleVocabulary, TextsAndCodesGoBothWays) {
  // The order of the rows is part of the test: a row's position is its expected code, so
  // param_missing is 0 and default_user_ik_disabled is 7. A new reason has to go where its code
  // falls.
  const std::pair<ComponentReason, const char*> reasons[] = {
      {ComponentReason::ParamMissing, "param_missing"},
      {ComponentReason::FileMissing, "file_missing"},
      {ComponentReason::NotSdkManaged, "not_sdk_managed"},
      {ComponentReason::IncompletePair, "incomplete_pair"},
      {ComponentReason::NoCompleteRun, "no_complete_run"},
      {ComponentReason::InvalidBagContract, "invalid_bag_contract"},
      {ComponentReason::LegacyIkIgnored, "legacy_ik_ignored"},
      {ComponentReason::DefaultUserIkDisabled, "default_user_ik_disabled"}};
  std::uint8_t code = 0;
  for (const auto& [reason, text] : reasons) {
    EXPECT_EQ(reason_text(reason), text);
    EXPECT_EQ(reason_from_text(text), reason);
    EXPECT_EQ(reason_code(reason), code);
    // The increment comes with the last use of the code, so both directions are tested with the
    // same number before moving to the next row.
    EXPECT_EQ(reason_from_code(code++), reason);
  }
  // 255 is the code for having no reason, and it converts back to an empty optional rather than to
  // an error.
  EXPECT_EQ(reason_code(std::nullopt), 255);
  EXPECT_EQ(reason_from_code(255), std::nullopt);
  EXPECT_EQ(reason_from_text("unknown"), std::nullopt);
  EXPECT_EQ(state_text(ComponentState::Skipped), "skipped");
  EXPECT_EQ(state_from_text("present"), ComponentState::Present);
  EXPECT_EQ(state_from_code(1), ComponentState::Missing);
  EXPECT_EQ(state_from_code(3), std::nullopt);
}

TEST(BundleVersionRules, ByVersion) {
  BundleManifest m = full_manifest();
  m.manifest_version = 4;
  EXPECT_EQ(check_manifest_version(m).error().to_string(),
            "Invalid data: bundle manifest version 4 is newer than supported 3");
  m.manifest_version = 3;
  EXPECT_TRUE(check_manifest_version(m).ok());
  m.user.reset();
  EXPECT_EQ(check_manifest_version(m).error().to_string(), "Invalid data: v3 bundle missing user hand model section");
  // The user section is still absent here, which shows that the demand for it does not reach below
  // version 3. Version 0 is accepted as well.
  for (std::uint32_t v : {0u, 1u, 2u}) {
    m.manifest_version = v;
    EXPECT_TRUE(check_manifest_version(m).ok()) << v;
  }

  DeviceManifest d = full_manifest().devices[0];
  d.ik = IkMeta{"active", false, {{"p1", {ComponentState::Present, {}, "p1.urdf", "aa"}}}};
  EXPECT_TRUE(check_legacy_ik(2, d).ok());
  EXPECT_EQ(check_legacy_ik(3, d).error().to_string(),
            "Invalid data: v3 bundle device GL-1 must not contain legacy IK entries");
  // The active profile name is checked as a path segment in its own right; the one profile in the
  // map, p1, is fine.
  d.ik->active_profile = "..";
  EXPECT_EQ(check_legacy_ik(0, d).error().to_string(), "Invalid data: unsafe path segment: ..");
  // Clearing the active name leaves the profile key added next as the only possible cause of the
  // error.
  d.ik->active_profile.reset();
  d.ik->profiles["a/b"] = {};
  EXPECT_EQ(check_legacy_ik(1, d).error().to_string(), "Invalid data: unsafe path segment: a/b");
  d.ik.reset();
  EXPECT_TRUE(check_legacy_ik(3, d).ok());
}

}  // namespace
}  // namespace kivo_sdk::bundle
