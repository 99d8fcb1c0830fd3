/*
 * Runs upload_worker to its end against a temporary queue directory, with FakeHttp answering the
 * posts and VirtualWaiter standing in for the sleeps. A test writes queue files, scripts the
 * status codes, lets the worker make its passes until the waiter refuses a wait, then compares the
 * recorded posts, the recorded waits and the files left on disk. A waiter that takes n waits gives
 * the worker n + 1 passes, since the first one comes before any wait. Where something must happen
 * in the middle of a run, the test does it in the waiter's `step`, which the worker reaches
 * through wait().
 */
#include "kivo_sdk/telemetry/upload.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "kivo_rt/log.hpp"
#include "kivo_sdk/telemetry/store.hpp"
#include "kivo_testing/sdk/telemetry_test_util.hpp"
#include "support/fake_http.hpp"
#include "support/temp_dir.hpp"
#include "upload_test_util.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kivo_sdk::telemetry::CaptureEvent;
using kivo_sdk::telemetry::queue::to_analytics_event;
using kivo_sdk::telemetry::queue::upload_worker;
using kivo_sdk::telemetry::queue::UploadSettings;
using kivo_sdk::telemetry::queue::UploadWaiter;
using kivo_sdk::telemetry::store::create_queue_file_at;
using kivo_sdk::telemetry::testing::listed;
using kivo_sdk::telemetry::testing::sample_events;
using kivo_sdk::testing::FakeHttp;
using kivo_sdk::testing::TempDir;
using nlohmann::json;

using kivo_sdk::telemetry::testing::kTestProjectKey;
using kivo_sdk::telemetry::testing::VirtualWaiter;

// Only the directory and the host differ between the tests that go through here; the host is taken
// by value so that it can be moved into the settings.
UploadSettings settings(const fs::path& dir, std::string host = "https://ingest.example") {
  return UploadSettings{kTestProjectKey, std::move(host), false, dir};
}

// `millis` becomes the file name, and so the place in the sending order. The directory need not
// exist yet: two tests pass one that nothing has created. A failed ASSERT leaves only this helper,
// so the calling test is marked as failed but runs on.
void write_file(const fs::path& dir, std::uint64_t millis, const std::vector<CaptureEvent>& events) {
  ASSERT_TRUE(create_queue_file_at(dir, events, millis).ok());
}

// Keeps the order of the batch, so a comparison with a list checks the order as well as the
// members. The body must be JSON with a `batch` array; text that does not parse throws, which
// gtest reports as a failure.
std::vector<std::string> distinct_ids(const FakeHttp::Post& post) {
  std::vector<std::string> out;
  const json body = json::parse(post.body);
  for (const auto& e : body["batch"]) out.push_back(e["$distinct_id"]);
  return out;
}

// Only the code is set and the rest of the response stays at its default, so what the worker does
// with a scripted answer rests on the code alone.
FakeHttp::Answer status(long code) { return kivo_sdk::http::HttpResponse{code, {}}; }

// The files are created in the order 3000, 1000, 2000, so neither creation order nor its reverse
// gives the expected result. The first argument of sample_events numbers the events: file 1000
// holds id-1, file 2000 id-2 and file 3000 id-3.
TEST(TelemetryUpload, SendsEveryFileInNameOrderAtOnceThenTheDirectoryIsEmpty) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "queue";
  write_file(dir, 3000, sample_events(3, 1));
  write_file(dir, 1000, sample_events(1, 1));
  write_file(dir, 2000, sample_events(2, 1));
  auto http = std::make_shared<FakeHttp>();
  std::size_t posts_before_first_wait = 0;
  VirtualWaiter waiter(1);
  // `step` runs before the wait is recorded, so an empty list means the first wait is just
  // starting. The count taken there is what the first pass sent; a worker that slept between files
  // would show 1 instead of 3.
  waiter.step = [&](const auto& waits) {
    if (waits.empty()) posts_before_first_wait = http->posts().size();
  };
  upload_worker(settings(dir), http, waiter);

  const auto posts = http->posts();
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts_before_first_wait, 3u);
  // Post 0 must carry id-1, from file 1000, and post 2 must carry id-3.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(posts[i].url, "https://ingest.example/batch/");
    EXPECT_EQ(distinct_ids(posts[i]), std::vector<std::string>{"id-" + std::to_string(i + 1)});
  }
  EXPECT_TRUE(listed(dir).empty());
}

// No slash, one slash and two slashes at the end of the host must all give the same URL. Each host
// gets its own directory, because the file is deleted once it is sent.
TEST(TelemetryUpload, BatchUrlHasOneSlash) {
  for (const std::string host : {"https://h.example", "https://h.example/", "https://h.example//"}) {
    TempDir tmp;
    write_file(tmp.path(), 1000, sample_events(0, 1));
    auto http = std::make_shared<FakeHttp>();
    VirtualWaiter waiter(1);
    upload_worker(settings(tmp.path(), host), http, waiter);
    // Must be fatal: the next line indexes the first post.
    ASSERT_EQ(http->posts().size(), 1u) << host;
    EXPECT_EQ(http->posts()[0].url, "https://h.example/batch/") << host;
  }
}

// The events are numbered 0 to 49, so the index in the batch must match the id and `seq` at each
// place. That shows both that the file is not split over several requests and that its order is
// kept.
TEST(TelemetryUpload, AFileOfFiftyRecordsIsOneBatchInFileOrder) {
  TempDir tmp;
  write_file(tmp.path(), 1000, sample_events(0, 50));
  auto http = std::make_shared<FakeHttp>();
  VirtualWaiter waiter(1);
  upload_worker(settings(tmp.path()), http, waiter);

  ASSERT_EQ(http->posts().size(), 1u);
  const auto post = http->posts()[0];
  EXPECT_EQ(post.options.content_type, "application/json");
  EXPECT_EQ(post.options.timeout_s, 30);
  const json body = json::parse(post.body);
  EXPECT_EQ(body["api_key"], kTestProjectKey);
  EXPECT_EQ(body["historical_migration"], false);
  ASSERT_EQ(body["batch"].size(), 50u);
  for (int i = 0; i < 50; ++i) {
    const json& e = body["batch"][i];
    // The key stands in each event as well as at the top of the body.
    EXPECT_EQ(e["api_key"], body["api_key"]);
    EXPECT_EQ(e["event"], "behavior.params_update");
    EXPECT_EQ(e["$distinct_id"], "id-" + std::to_string(i));
    // `seq` comes from the record's own properties, while the `$lib` entries are added during
    // conversion; both must end up in the same object.
    EXPECT_EQ(e["properties"]["seq"], i);
    EXPECT_EQ(e["properties"]["$lib"], "kivo-sdk-cpp");
    // The version is written out here both whole and in its three numeric parts, 2026, 10 and 26,
    // so these four expectations have to move together with the SDK version.
    EXPECT_EQ(e["properties"]["$lib_version"], "2026.10.26");
    EXPECT_EQ(e["properties"]["$lib_version__major"], 2026);
    EXPECT_EQ(e["properties"]["$lib_version__minor"], 10);
    EXPECT_EQ(e["properties"]["$lib_version__patch"], 26);
    EXPECT_EQ(e["timestamp"], "2026-01-01T00:00:00+00:00");
    // Recomputed from an equal sample record, which works only while the uuid depends on nothing
    // but the record.
    EXPECT_EQ(e["uuid"], kivo_sdk::telemetry::queue::event_uuid(kivo_sdk::telemetry::testing::sample_event(i)));
  }
}

// Pinned results: a random or clock-based part would break them, and so would any change to how
// the four fields are combined. Such a change would give a record still waiting in a queue file a
// different uuid after an upgrade. Empty fields are valid input and give a uuid too.
TEST(TelemetryUpload, UuidComesFromTheRecordAlone) {
  EXPECT_EQ(kivo_sdk::telemetry::queue::event_uuid({"behavior.sdk_init", "abc", "{}", "2026-01-01T00:00:00+00:00"}),
            "d997da6b-a2cb-825e-a344-987b19e85dd1");
  EXPECT_EQ(kivo_sdk::telemetry::queue::event_uuid({"", "", "", ""}), "66687aad-f862-8d77-ac8f-c18b8e9f8e20");
}

TEST(TelemetryUpload, AFileSentAgainCarriesTheSameUuids) {
  TempDir tmp;
  write_file(tmp.path(), 1000, sample_events(0, 3));
  auto http = std::make_shared<FakeHttp>();
  // One scripted failure; later posts get FakeHttp's default answer, which the worker takes as
  // success, as the emptied directory shows at the end.
  http->script_posts({status(500)});
  // The waits are the 5 s back-off after the failure and the idle wait after the success. The last
  // pass finds no file, so the posts stay at two.
  VirtualWaiter waiter(2);
  upload_worker(settings(tmp.path()), http, waiter);

  const auto posts = http->posts();
  ASSERT_EQ(posts.size(), 2u);
  const json a = json::parse(posts[0].body)["batch"];
  const json b = json::parse(posts[1].body)["batch"];
  ASSERT_EQ(a.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(a[i]["uuid"], b[i]["uuid"]);
  EXPECT_TRUE(listed(tmp.path()).empty());
}

// Properties that are not a JSON object are dropped, and a timestamp that cannot be parsed or lies
// too far ahead of `now` is sent as null; in either case the event itself still goes out.
TEST(TelemetryUpload, ConversionKeepsOnlyAnObjectAndATimestampNotAhead) {
  // Noon UTC, the moment the cases are measured against: 12:00:01 is still accepted and 12:00:02
  // is not.
  const auto now = std::chrono::sys_days(std::chrono::year(2026) / 1 / 1) + 12h;
  struct Case {
    const char* properties;
    const char* timestamp;
    bool keeps_properties;
    std::optional<std::string> sent_timestamp;
  };
  // Accepted timestamps are rewritten in UTC: 14:00:00.5+02:00 becomes 12:00:00.500+00:00, half a
  // second ahead and so kept. Lower-case `t` and `z` are read as well. A date that does not exist,
  // such as 30 February, and a time without an offset count as unparsable.
  const Case cases[] = {
      {"{\"a\":1}", "2026-01-01T12:00:00+00:00", true, "2026-01-01T12:00:00+00:00"},
      {"[1,2]", "2026-01-01T12:00:01+00:00", false, "2026-01-01T12:00:01+00:00"},  // 1 s ahead: kept
      {"not json", "2026-01-01T12:00:02+00:00", false, std::nullopt},              // 2 s ahead
      {"\"text\"", "yesterday", false, std::nullopt},
      {"{}", "2026-01-01T14:00:00.5+02:00", true, "2026-01-01T12:00:00.500+00:00"},
      {"{}", "2026-01-01t11:00:00z", true, "2026-01-01T11:00:00+00:00"},
      {"{}", "2026-02-30T00:00:00+00:00", true, std::nullopt},
      {"{}", "2026-01-01T00:00:00", true, std::nullopt},
  };
  for (const Case& c : cases) {
    const CaptureEvent record{"behavior.sdk_init", "abc", c.properties, c.timestamp};
    const auto event = to_analytics_event(record, now);
    EXPECT_EQ(event.timestamp, c.sent_timestamp) << c.timestamp;
    const json body = json::parse(kivo_sdk::telemetry::analytics::batch_body(kTestProjectKey, {event}, false));
    const json& properties = body["batch"][0]["properties"];
    // Five properties are added to each event: `$lib`, `$lib_version` and its three parts. Only
    // the first case brings one of its own, which makes six; `{}` is kept but adds nothing, so it
    // gives five as well.
    EXPECT_EQ(properties.size(), c.keeps_properties && properties.contains("a") ? 6u : 5u) << c.properties;
    EXPECT_EQ(properties.contains("a"), std::string(c.properties) == "{\"a\":1}") << c.properties;
    EXPECT_EQ(body["batch"][0]["timestamp"].is_null(), !c.sent_timestamp.has_value()) << c.timestamp;
  }
}

TEST(TelemetryUpload, BackOffDoublesToTenMinutesAndASuccessResetsIt) {
  TempDir tmp;
  write_file(tmp.path(), 1000, sample_events(0, 1));
  auto http = std::make_shared<FakeHttp>();
  http->default_post(status(500));
  VirtualWaiter waiter(10);
  upload_worker(settings(tmp.path()), http, waiter);
  using S = std::chrono::milliseconds;
  // Doubling would give 640 s after 320 s, so the limit of 600 s takes over from the eighth wait
  // on.
  const std::vector<S> expected{5s, 10s, 20s, 40s, 80s, 160s, 320s, 600s, 600s, 600s};
  EXPECT_EQ(waiter.waits, expected);
  EXPECT_EQ(http->posts().size(), 11u) << "the first attempt at once, then one after each wait";
  EXPECT_EQ(listed(tmp.path()).size(), 1u);

  // 500, 500, then success: the next failure waits 5 s again.
  auto http2 = std::make_shared<FakeHttp>();
  // The file left by the first run is this run's first file. It fails twice, with waits of 5 s and
  // 10 s, and goes out at the third post.
  http2->script_posts({status(500), status(500), status(200), status(500)});
  VirtualWaiter again(4);
  again.step = [&](const auto& waits) {
    // Two recorded waits mean the third is starting, the idle wait after the success. The new file
    // is there when that 2 s wait ends, meets the scripted fourth answer, 500, and must wait 5 s
    // and not 20 s.
    if (waits.size() == 2) write_file(tmp.path(), 2000, sample_events(1, 1));
  };
  upload_worker(settings(tmp.path()), http2, again);
  EXPECT_EQ(again.waits, (std::vector<S>{5s, 10s, 2s, 5s}));
}

// A 400 is treated like a 500: the file stays and is tried again. The pass ends at the failed
// file, so all four posts, one at once and one after each of three waits, carry id-0 and file 2000
// is not tried.
TEST(TelemetryUpload, ARefusedFirstFileHoldsBackTheLaterOnes) {
  TempDir tmp;
  write_file(tmp.path(), 1000, sample_events(0, 1));
  write_file(tmp.path(), 2000, sample_events(1, 1));
  auto http = std::make_shared<FakeHttp>();
  http->default_post(status(400));
  VirtualWaiter waiter(3);
  upload_worker(settings(tmp.path()), http, waiter);
  const auto posts = http->posts();
  ASSERT_EQ(posts.size(), 4u);
  for (const auto& p : posts) EXPECT_EQ(distinct_ids(p), std::vector<std::string>{"id-0"});
  EXPECT_EQ(listed(tmp.path()).size(), 2u);
}

// The three-byte file sits between two good ones by name, so it must neither stop the pass nor
// stay behind. Its length is given explicitly because the string holds zero bytes, and the stream
// sits in its own block so that the file is closed before the worker reads it.
TEST(TelemetryUpload, ATruncatedFileIsDeletedAndTheLaterOnesGoInTheSamePass) {
  TempDir tmp;
  write_file(tmp.path(), 1000, sample_events(0, 1));
  write_file(tmp.path(), 3000, sample_events(2, 1));
  { std::ofstream(tmp.path() / "2000", std::ios::binary) << std::string("\x05\x00\x00", 3); }
  // Has to exist before the worker runs, and at Debug, the level of the message counted below.
  kivo::log::ScopedCapture capture(kivo::log::Level::Debug);
  auto http = std::make_shared<FakeHttp>();
  VirtualWaiter waiter(1);
  upload_worker(settings(tmp.path()), http, waiter);
  const auto posts = http->posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(distinct_ids(posts[0]), std::vector<std::string>{"id-0"});
  EXPECT_EQ(distinct_ids(posts[1]), std::vector<std::string>{"id-2"});
  EXPECT_TRUE(listed(tmp.path()).empty());
  // Exactly one: the second pass must not meet the file again.
  EXPECT_EQ(capture->count_containing(kivo::log::Level::Debug, "kivo_sdk::telemetry::queue",
                                      "Telemetry: failed to read queue file"),
            1u);
}

TEST(TelemetryUpload, AMissingDirectoryIsNoErrorAndKeepsTheBackOffAtFiveSeconds) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "never";
  auto http = std::make_shared<FakeHttp>();
  http->default_post(status(500));
  VirtualWaiter waiter(4);
  // The first two passes find no directory and wait 2 s each. The file, with its directory,
  // appears at the start of the third wait, so the first post follows that wait; its failure gives
  // 5 s, as if the empty passes had not happened.
  waiter.step = [&](const auto& waits) {
    if (waits.size() == 2) write_file(dir, 1000, sample_events(0, 1));
  };
  upload_worker(settings(dir), http, waiter);
  using S = std::chrono::milliseconds;
  EXPECT_EQ(waiter.waits, (std::vector<S>{2s, 2s, 2s, 5s}));
  EXPECT_EQ(http->posts().size(), 2u);
}

TEST(TelemetryUpload, WithoutAKeyNothingIsSentAndTheSizeLimitStillHolds) {
  TempDir tmp;
  // Five files of a quarter each make 1.25 times the limit. Removing one leaves four quarters,
  // which fits, so exactly one file has to go.
  const std::uint64_t quarter = kivo_sdk::telemetry::store::kQueueSizeLimit / 4;
  for (const char* name : {"1000", "1001", "1002", "1003", "1004"}) {
    { std::ofstream(tmp.path() / name, std::ios::binary); }
    // Gives the file its size without writing the contents; only sizes matter here, as nothing is
    // read for sending.
    fs::resize_file(tmp.path() / name, quarter);
  }
  auto http = std::make_shared<FakeHttp>();
  std::size_t files_at_two_seconds = 0;
  VirtualWaiter waiter(30);  // 60 virtual seconds
  waiter.step = [&](const auto& waits) {
    // One recorded wait means that the second is starting, so the count shows the directory after
    // the pass that followed the first wait.
    if (waits.size() == 1) files_at_two_seconds = listed(tmp.path()).size();
  };
  UploadSettings off{"", "https://ingest.example", true, tmp.path()};
  upload_worker(off, http, waiter);
  EXPECT_EQ(files_at_two_seconds, 4u) << "the oldest file goes after the first 2-second wait";
  EXPECT_TRUE(http->posts().empty());
  // With uploads off the worker keeps its 2 s rhythm and does not return early, since the limit
  // has to be enforced for as long as it runs.
  EXPECT_EQ(waiter.waits, std::vector<std::chrono::milliseconds>(30, 2s));
}

// Unlike a missing key, a missing host is reported with a warning. The queued file stays, being
// far below the size limit.
TEST(TelemetryUpload, AKeyWithoutAHostDisablesUpload) {
  TempDir tmp;
  write_file(tmp.path(), 1000, sample_events(0, 1));
  kivo::log::ScopedCapture capture(kivo::log::Level::Debug);
  auto http = std::make_shared<FakeHttp>();
  VirtualWaiter waiter(3);
  upload_worker(settings(tmp.path(), ""), http, waiter);
  EXPECT_TRUE(http->posts().empty());
  EXPECT_TRUE(capture->contains(
      kivo::log::Level::Warn, "kivo_sdk::telemetry::queue",
      "Telemetry: failed to build PostHog client: no ingestion host is configured, disabling upload"));
  EXPECT_EQ(listed(tmp.path()).size(), 1u);
}

}  // namespace
