// The process-wide libcurl client at process exit: work that still runs on a
// kept runtime once the static objects are being destroyed (a device's log
// loader building its ELF manager) takes the client and lets it go.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "kivo_sdk/http/http_client.hpp"
#include "kivo_testing/exit_worker.hpp"

namespace {

// 0 when the client is still held by its owner and refuses a URL outside
// the policy (no connection is made).
int use_the_client() {
  auto client = kivo_sdk::http::curl_client();
  if (client.use_count() != 2) return 6;  // its owner's reference and this one
  auto got = client->get("http://localhost.evil/", {});
  if (got.ok() || got.error().find("refused") == std::string::npos) return 7;
  return 0;
}

TEST(CurlClientExit, AWorkerTakesAndDropsTheClientDuringStaticDestruction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Before the client is first made: the window the log loader hit.
        kivo_testing::check_on_a_kept_worker_at_exit(use_the_client);
        if (use_the_client() != 0) std::_Exit(3);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
