// The process-wide libcurl client at process exit: work that still runs on a
// kept runtime once the static objects are being destroyed (a device's log
// loader building its ELF manager) takes the client and lets it go.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "kivo_rt/runtime.hpp"
#include "kivo_sdk/http/http_client.hpp"

namespace {

kivo::rt::Runtime* kept_runtime = nullptr;

// 0 when the client is still held by its owner and refuses a URL outside
// the policy (no connection is made).
int use_the_client() {
  auto client = kivo_sdk::http::curl_client();
  if (client.use_count() != 2) return 6;  // its owner's reference and this one
  auto got = client->get("http://localhost.evil/", {});
  if (got.ok() || got.error().find("refused") == std::string::npos) return 7;
  return 0;
}

// Registered after the kept runtime's exit handler and before the client is
// first made: it runs after the static objects made later are destroyed and
// before the runtime's workers stop, the window the log loader hit.
void use_the_client_on_a_worker() {
  auto job = kept_runtime->spawn_blocking([] { return use_the_client(); });
  auto waited = kivo::rt::wait_blocking(job);
  if (!waited.ok() || !waited.value().ok()) std::_Exit(5);
  if (const int code = waited.value().value(); code != 0) std::_Exit(code);
}

TEST(CurlClientExit, AWorkerTakesAndDropsTheClientDuringStaticDestruction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto built = kivo::rt::Runtime::multi_thread({.thread_name = "kivo-kept", .worker_threads = 1});
        if (!built.ok()) std::_Exit(4);
        kept_runtime = &kivo::rt::keep_until_exit(std::move(built).value());
        if (std::atexit(use_the_client_on_a_worker) != 0) std::_Exit(4);
        if (use_the_client() != 0) std::_Exit(3);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
