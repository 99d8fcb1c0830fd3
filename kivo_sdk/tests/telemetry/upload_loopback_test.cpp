// The upload worker through the libcurl client against a loopback server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kivo_sdk/http/http_client.hpp"
#include "kivo_sdk/telemetry/upload.hpp"
#include "kivo_testing/loopback_http_server.hpp"
#include "kivo_testing/sdk/telemetry_test_util.hpp"
#include "support/temp_dir.hpp"
#include "upload_test_util.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kivo_sdk::telemetry::queue::upload_worker;
using kivo_sdk::telemetry::queue::UploadSettings;
using kivo_sdk::telemetry::queue::UploadWaiter;
using kivo_sdk::telemetry::testing::listed;
using kivo_sdk::telemetry::testing::sample_events;
using kivo_sdk::testing::TempDir;
using kivo_testing::CannedResponse;
using kivo_testing::LoopbackHttpServer;

// The other fields keep their defaults, so the server does send this answer.
CannedResponse answer(int status, std::string body) {
  CannedResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

using kivo_sdk::telemetry::testing::kTestProjectKey;
using kivo_sdk::telemetry::testing::VirtualWaiter;

TEST(TelemetryUploadLoopback, PostsTheBatchAsJsonAndDeletesTheFile) {
  LoopbackHttpServer server;
  server.route("/batch/", answer(200, "{\"status\":1}"));
  TempDir tmp;
  // The file goes straight into the directory that the worker is given, and the worker has to find
  // it there without any writer running.
  ASSERT_TRUE(kivo_sdk::telemetry::store::create_queue_file_at(tmp.path(), sample_events(0, 2), 1000).ok());
  // Records the waits the worker asks for, so the test can check their lengths. With the argument
  // 1, the worker is back after a single recorded wait.
  VirtualWaiter waiter(1);
  // The origin is given with a trailing slash here and without one in the next test. Both must
  // lead to "/batch/", so the slash may not be doubled.
  upload_worker(UploadSettings{kTestProjectKey, server.origin() + "/", false, tmp.path()},
                kivo_sdk::http::curl_client(), waiter);

  const auto received = server.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].target, "/batch/");
  EXPECT_NE(received[0].head.find("\r\nContent-Type: application/json"), std::string::npos) << received[0].head;
  const auto body = nlohmann::json::parse(received[0].body);
  EXPECT_EQ(body["api_key"], kTestProjectKey);
  EXPECT_EQ(body["batch"].size(), 2u);
  EXPECT_TRUE(listed(tmp.path()).empty());
  // After a success the worker asks for the ordinary 2 second wait, not the 5 seconds that follow
  // a failure.
  EXPECT_EQ(waiter.waits, std::vector<std::chrono::milliseconds>{2s});
}

TEST(TelemetryUploadLoopback, AnAnswerThatIsNotASuccessKeepsTheFileAndBacksOff) {
  struct Case {
    const char* name;
    CannedResponse answer;
  };
  // Stands for a connection that ends before any status arrives, so the client reports a failure
  // and not an HTTP answer.
  CannedResponse closes;
  closes.close_without_answer = true;
  const Case cases[] = {
      {"closed without an answer", closes},
      {"a redirect, not followed", answer(302, "")},
      {"a server error", answer(503, "busy")},
  };
  for (const Case& c : cases) {
    LoopbackHttpServer server;
    // The first request gets the bad answer and the next one a success, so each case covers both
    // the failure and the recovery from it.
    server.script("/batch/", {c.answer, answer(200, "{}")});
    TempDir tmp;
    ASSERT_TRUE(kivo_sdk::telemetry::store::create_queue_file_at(tmp.path(), sample_events(0, 1), 1000).ok());
    std::size_t files_during_back_off = 0;
    VirtualWaiter waiter(1);
    waiter.step = [&](const auto& waits) {
      // No wait has been recorded yet when this first runs, so the count is taken after the failed
      // attempt and before the retry. That is the moment when the file must still exist.
      if (waits.empty()) files_during_back_off = listed(tmp.path()).size();
    };
    upload_worker(UploadSettings{kTestProjectKey, server.origin(), false, tmp.path()}, kivo_sdk::http::curl_client(),
                  waiter);
    EXPECT_EQ(files_during_back_off, 1u) << c.name;
    // A single wait of 5 seconds: the retry that follows succeeds, and no second wait is recorded.
    EXPECT_EQ(waiter.waits, std::vector<std::chrono::milliseconds>{5s}) << c.name;
    // Two requests in all, the failed one and its repeat. For the redirect this also means that
    // the client sent nothing extra on its own.
    EXPECT_EQ(server.requests().size(), 2u) << c.name << ": sent again at once after the back-off";
    // The file goes away only after the second answer; the check during the back-off found it
    // still there.
    EXPECT_TRUE(listed(tmp.path()).empty()) << c.name;
  }
}

}  // namespace
