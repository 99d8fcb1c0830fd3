/*
 * Checks which hand model text a parameter store yields, online and offline. The online lookup
 * picks between a custom path, the user's own file and the built-in text, logs its choice, caches
 * the text per side and writes it to hand_model_content. Files and parameters therefore have to be
 * in place before the first lookup, or the cache has to be invalidated afterwards. The offline
 * lookup also takes an explicit path, reports the source it used, returns an error if that path
 * cannot be read, and leaves the store's content alone. TempHome gives the tests that use files a
 * user directory of their own.
 */
#include "kivo_sdk/devices/kivo_glove/model/hand_model.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <thread>
#include <vector>

#include "kivo_rt/log.hpp"
#include "kivo_sdk/devices/kivo_glove/model/builtin_models.hpp"
#include "kivo_sdk/devices/kivo_glove/model/hand_side.hpp"
#include "kivo_sdk/params/param_definitions.hpp"
#include "kivo_testing/sdk/storage_test_util.hpp"

namespace kivo_sdk::devices::kivo_glove::model {
namespace {

using kivo::log::Level;
using model::kSharedTarget;
using namespace kivo_sdk::testing;

// An absent value and one that is not a string both read as the empty string, so a result of ""
// means that no text was written back.
std::string content_of(const params::SdkParamStore& store) {
  params::TomlNode v = store.get("hand_model_content");
  return v && v->as_string() ? v->as_string()->get() : std::string();
}

std::string builtin(Handedness side) { return std::string(builtin_hand_urdf(side)); }

TEST(GloveHandModelLookup, CandidatesBySourceAndSide) {
  struct Case {
    const char* what;
    // An empty string is not the same as nullptr: it binds the store to the default user, which
    // has its own log line although both end at the built-in text.
    const char* user;  // nullptr: unbound
    Handedness side;
    // Makes the files and sets calibration.hand_model_path; gives the expected text.
    std::function<std::string(const TempHome&, params::SdkParamStore&)> setup;
    std::string log_part;  // a line that must be logged
  };
  // In the rows with several candidate files, each file holds a different text, so the expected
  // string tells which candidate won. The log line then confirms the reason, since several rows
  // end at the same built-in text.
  const std::vector<Case> cases = {
      {"unbound", nullptr, Handedness::Left, [](auto&, auto&) { return builtin(Handedness::Left); },
       "online hand_model: SDK user unavailable (store unbound); using built-in default URDF"},
      {"default user", "", Handedness::Right, [](auto&, auto&) { return builtin(Handedness::Right); },
       "online hand_model: default SDK user uses built-in default URDF"},
      {"named user without a model", "u_1", Handedness::Left, [](auto&, auto&) { return builtin(Handedness::Left); },
       "hand_model: using built-in LEFT hand URDF"},
      {"user's own model", "u_1", Handedness::Right,
       [](const TempHome& h, auto&) {
         write_text(h.users() / "u_1/models/right_hand.urdf", "<robot name=\"own_right\"/>");
         return std::string("<robot name=\"own_right\"/>");
       },
       "online hand_model: loading user hand model from "},
      {"custom path inside the models dir", "u_1", Handedness::Right,
       [](const TempHome& h, params::SdkParamStore& s) {
         // A custom path inside the user's models directory does not select the file it names.
         // Both files exist here, and right_hand.urdf, the one for the side, is taken instead of
         // right_hand_2.urdf.
         write_text(h.users() / "u_1/models/right_hand.urdf", "side file");
         write_text(h.users() / "u_1/models/right_hand_2.urdf", "named file");
         EXPECT_TRUE(s.set("calibration.hand_model_path",
                           toml::value<std::string>((h.users() / "u_1/models/right_hand_2.urdf").string()))
                         .ok());
         return std::string("side file");
       },
       "online hand_model: loading user hand model from "},
      {"custom path outside", "u_1", Handedness::Left,
       [](const TempHome& h, params::SdkParamStore& s) {
         // Outside the models directory the custom path is followed, whatever the file is called,
         // as long as its name does not point to the other hand.
         write_text(h.path() / "elsewhere/hand.urdf", "custom");
         EXPECT_TRUE(
             s.set("calibration.hand_model_path", toml::value<std::string>((h.path() / "elsewhere/hand.urdf").string()))
                 .ok());
         return std::string("custom");
       },
       "online hand_model: loading custom hand_model_path from "},
      {"left_hand_v2 on a right glove", "u_1", Handedness::Right,
       [](const TempHome& h, params::SdkParamStore& s) {
         // The user's own right-hand file exists too, yet a path that looks like the opposite hand
         // leads straight to the built-in text and not to that file.
         write_text(h.users() / "u_1/models/right_hand.urdf", "own right");
         write_text(h.path() / "x/left_hand_v2.urdf", "left v2");
         EXPECT_TRUE(
             s.set("calibration.hand_model_path", toml::value<std::string>((h.path() / "x/left_hand_v2.urdf").string()))
                 .ok());
         return builtin(Handedness::Right);
       },
       "online hand_model: hand_side=Right but selected URDF path looks like opposite hand ("},
      {"unreadable custom file", "u_1", Handedness::Left,
       [](const TempHome& h, params::SdkParamStore& s) {
         // The file is not created, so reading it fails. Online this ends in a warning and the
         // built-in text, whereas offline an unreadable explicit path is an error.
         EXPECT_TRUE(
             s.set("calibration.hand_model_path", toml::value<std::string>((h.path() / "gone.urdf").string())).ok());
         return builtin(Handedness::Left);
       },
       "online hand_model: failed to read custom hand_model_path ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempHome home;
    // TempHome is created before the store and anew for each row, so files from one row cannot be
    // found by the next.
    auto store = c.user ? params::SdkParamStore::empty("GL-1", params::kGloveDeviceClass, c.user)
                        : params::SdkParamStore::unbound("GL-1", params::kGloveDeviceClass);
    // The setup has to run before the lookup, because the first result is cached. The capture
    // starts after it, which keeps log lines of the setup out of the count.
    const std::string expected = c.setup(home, *store);
    kivo::log::ScopedCapture capture(Level::Trace);
    const HandModelText model = hand_model(*store, c.side == Handedness::Right ? 1 : 0);
    ASSERT_TRUE(model);
    EXPECT_EQ(*model, expected);
    EXPECT_EQ(content_of(*store), expected);
    std::size_t found = 0;
    // Adds one for a line with the right target whose message begins with log_part. Matching just
    // the start leaves room for paths and reasons that vary between runs.
    for (const auto& l : capture.sink().lines()) found += l.target == kSharedTarget && l.message.find(c.log_part) == 0;
    EXPECT_EQ(found, 1u);
    // Cached: the same text again, nothing logged.
    capture.sink().clear();
    EXPECT_EQ(hand_model(*store, c.side == Handedness::Right ? 1 : 0), model);
    EXPECT_TRUE(capture.sink().lines().empty());
  }
}

// The side is a plain number: 1 means right and others, such as 2, fall back to left instead of
// failing.
TEST(GloveHandModelLookup, OnlySideOneIsRight) {
  auto store = params::SdkParamStore::unbound("GL-2", params::kGloveDeviceClass);
  EXPECT_EQ(*hand_model(*store, 2), builtin(Handedness::Left));
  EXPECT_EQ(*hand_model(*store, 1), builtin(Handedness::Right));
  EXPECT_EQ(store->cached_hand_model(0), hand_model(*store, 0));
}

TEST(GloveHandModelLookup, ConcurrentFirstLookupsShareOneText) {
  // Only the first lookup on a store can race, so each of the 20 rounds starts with a new store.
  // The latch releases both threads together to make an overlap likely.
  for (int round = 0; round < 20; ++round) {
    auto store = params::SdkParamStore::unbound("GL-3", params::kGloveDeviceClass);
    std::latch start(2);
    HandModelText a, b;
    std::thread t1([&] {
      start.arrive_and_wait();
      a = hand_model(*store, 1);
    });
    std::thread t2([&] {
      start.arrive_and_wait();
      b = hand_model(*store, 1);
    });
    // Both joins must come before a and b are read, since the threads write them without a lock.
    t1.join();
    t2.join();
    ASSERT_TRUE(a);
    EXPECT_EQ(a, b);
    EXPECT_EQ(store->cached_hand_model(1), a);
  }
}

TEST(GloveHandModelLookup, InvalidatedModelsAreResolvedAgain) {
  TempHome home;
  auto store = params::SdkParamStore::empty("GL-4", params::kGloveDeviceClass, "u_2");
  EXPECT_EQ(*hand_model(*store, 0), builtin(Handedness::Left));
  write_text(home.users() / "u_2/models/left_hand.urdf", "calibrated left");
  // The file now exists, but the cached built-in text still wins. A program that writes a new
  // model has to call invalidate_models() before it can take effect.
  EXPECT_EQ(*hand_model(*store, 0), builtin(Handedness::Left));
  store->invalidate_models();
  EXPECT_EQ(*hand_model(*store, 0), "calibrated left");
  // The new lookup also replaces the text it had written to the store earlier.
  EXPECT_EQ(content_of(*store), "calibrated left");
}

TEST(GloveHandModelLookup, OfflineSources) {
  TempHome home;
  using model::resolve_hand_model_offline;
  using model::UrdfSource;
  auto unbound = params::SdkParamStore::unbound("GL-5", params::kGloveDeviceClass);

  const std::string missing = (home.path() / "none.urdf").string();
  // An explicit path that cannot be read does not fall back to the built-in model, so a mistyped
  // path cannot go unnoticed. The expected message ends with the system's text for a missing file.
  auto failed = resolve_hand_model_offline(*unbound, Handedness::Right, missing);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), SdkError(SdkError::Internal{"failed to read explicit urdf_path (" + missing +
                                                        "): No such file or directory"}));

  write_text(home.path() / "given.urdf", "given");
  // An explicit path works even on an unbound store, as it needs no user directory.
  auto given = resolve_hand_model_offline(*unbound, Handedness::Right, (home.path() / "given.urdf").string());
  ASSERT_TRUE(given.ok());
  EXPECT_EQ(*given.value().text, "given");
  EXPECT_EQ(given.value().source, UrdfSource::Explicit);
  EXPECT_EQ(given.value().path, (home.path() / "given.urdf").string());

  // Capturing starts here so that it covers the fallback, which must give two warnings: why no
  // user model was used, and which default replaced it for which side.
  kivo::log::ScopedCapture capture(Level::Trace);
  auto fallback = resolve_hand_model_offline(*unbound, Handedness::Right, std::nullopt);
  ASSERT_TRUE(fallback.ok());
  EXPECT_EQ(*fallback.value().text, builtin(Handedness::Right));
  EXPECT_EQ(fallback.value().source, UrdfSource::BuiltIn);
  // The built-in text comes from no file, so the path stays empty, unlike for the other two
  // sources.
  EXPECT_FALSE(fallback.value().path);
  EXPECT_TRUE(
      capture->contains(Level::Warn, kSharedTarget,
                        "offline hand_model: SDK user unavailable (store unbound); using built-in default URDF"));
  EXPECT_TRUE(capture->contains(Level::Warn, kSharedTarget,
                                "offline hand_model: SN=GL-5 using built-in default URDF for Right"));
  // Offline never writes the content back.
  EXPECT_EQ(content_of(*unbound), "");

  // The serial is the same as before; the difference is the bound user, whose models directory now
  // supplies the file for the left side.
  auto user = params::SdkParamStore::empty("GL-5", params::kGloveDeviceClass, "u_3");
  write_text(home.users() / "u_3/models/left_hand.urdf", "user left");
  auto from_user = resolve_hand_model_offline(*user, Handedness::Left, std::nullopt);
  ASSERT_TRUE(from_user.ok());
  EXPECT_EQ(*from_user.value().text, "user left");
  EXPECT_EQ(from_user.value().source, UrdfSource::UserStore);
  EXPECT_EQ(from_user.value().path, (home.users() / "u_3/models/left_hand.urdf").string());
  EXPECT_EQ(content_of(*user), "");
}

}  // namespace
}  // namespace kivo_sdk::devices::kivo_glove::model
