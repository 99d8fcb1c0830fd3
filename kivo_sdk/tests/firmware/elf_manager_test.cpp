/*
 * Steers what the firmware service answers, then checks the result, the requests that arrived and
 * the files left on disk. The fixture joins a temporary directory, a loopback server and a manager
 * that writes into the one and asks the other. ensure_elf looks for the cached file first, then
 * queries by family, then downloads by the id found in the answer, so a test that expects a
 * download sets both routes beforehand. Tests that need another origin, home directory or client
 * build their own manager, and the HttpGet tests exercise the layer below it directly.
 */
#include "kivo_sdk/firmware/elf_manager.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kivo_rt/log.hpp"
#include "kivo_sdk/home/home_env.hpp"
#include "kivo_sdk/http/http_client.hpp"
#include "kivo_sdk/log_targets.hpp"
#include "kivo_testing/loopback_http_server.hpp"
#include "support/fake_http.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"

namespace kivo_sdk::firmware {
namespace {

namespace fs = std::filesystem;
using http::HttpGetOptions;
using http::percent_encode;
using kivo_sdk::testing::TempDir;
using kivo_testing::CannedResponse;
using kivo_testing::LoopbackHttpServer;

// Goes straight to the curl client, so the body limit can be tested with small numbers and without
// a manager in between.
kivo::Result<http::HttpResponse, std::string> http_get(const std::string& url, const HttpGetOptions& options) {
  return http::curl_client()->get(url, options);
}

// These request targets serve both as route keys and as the expected entries of
// server_.requests(), so they must match what the manager sends byte for byte.
const std::string kQuery = "/v1/firmwares?sn=GB01";
const std::string kDownload = "/v1/firmwares/fw-1/elf";
// The id here must agree with the path in kDownload, because the manager builds the download URL
// from it.
const std::string kPublished = R"({"data":[{"version":"1.2.3","id":"fw-1","has_elf":true}]})";

// Lists regular files only, so the family directory that elf_path creates does not count as a
// leftover. The iterator throws if dir does not exist and gives no fixed order, which is why
// callers expect at most one file.
std::vector<std::string> files_under(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string());
  return out;
}

class ElfManagerTest : public ::testing::Test {
 protected:
  // Declaration order matters: the initializer of manager_ uses both dir_ and server_, so they
  // must be constructed before it.
  TempDir dir_;
  LoopbackHttpServer server_;
  // The slash at the end of the base URL is deliberate. The expected targets start with a single
  // "/v1", so the manager must not double it.
  ElfManager manager_{dir_.path() / "elf", server_.origin() + "/"};
};

// Asking for the path has a side effect: the family directory exists afterwards, though the file
// itself does not.
TEST_F(ElfManagerTest, CachePathNamesTheFamilyTwice) {
  const auto p = manager_.elf_path("GB01", "1.2.3");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, dir_.path() / "elf" / "GB01" / "gboard-GB01-v1.2.3.elf");
  EXPECT_TRUE(fs::is_directory(dir_.path() / "elf" / "GB01"));
}

TEST_F(ElfManagerTest, CachedFileIsUsedWithoutARequest) {
  // Called first because it creates the family directory that the file is then written into.
  const auto p = manager_.elf_path("GB01", "1.2.3");
  ASSERT_TRUE(p);
  kivo_sdk::testing::write_file(*p, "");  // even an empty file counts
  auto r = manager_.ensure_elf("GB01", "1.2.3");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, *p);
  EXPECT_TRUE(server_.requests().empty());
}

// A FIFO or a link to a device in the cache is not a cached file: the
// firmware is fetched, and its file takes the place.
TEST_F(ElfManagerTest, ASpecialFileInTheCacheIsReplacedByTheDownload) {
  server_.route(kQuery, {200, kPublished});
  server_.route(kDownload, {200, "ELF"});
  const auto p = manager_.elf_path("GB01", "1.2.3");
  ASSERT_TRUE(p);
  for (const auto& c : kivo_sdk::testing::kSpecialFiles) {
    SCOPED_TRACE(c.name);
    // Clears the file downloaded in the previous pass, so that the cache cannot answer and the
    // next special file finds its place free. On the first pass there is nothing to remove, which
    // is not an error.
    fs::remove(*p);
    // A fatal assertion inside a helper only leaves the helper; this wrapper ends the test as
    // well.
    ASSERT_NO_FATAL_FAILURE(kivo_sdk::testing::place_special_file(c.kind, *p));
    auto r = manager_.ensure_elf("GB01", "1.2.3");
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    // symlink_status looks at the entry itself. With plain status, a link that was written through
    // instead of replaced could pass as a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(*r)));
    EXPECT_EQ(kivo_sdk::testing::read_file(*r), "ELF");
  }
  // The request list grows over the whole loop: a query and a download for each special file.
  EXPECT_EQ(server_.requests(), (std::vector<std::string>{kQuery, kDownload, kQuery, kDownload}));
}

TEST_F(ElfManagerTest, QueriesThenDownloadsAndCaches) {
  server_.route(kQuery, {200, kPublished});
  // The explicit length carries the body past its nul byte, where a plain C string would end. The
  // literal is split because the E after \x7f would otherwise be read as another hex digit.
  server_.route(kDownload, {200, std::string("\x7f"
                                             "ELF body\0with nul",
                                             17)});
  auto r = manager_.ensure_elf("GB01", "1.2.3");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, *manager_.elf_path("GB01", "1.2.3"));
  EXPECT_EQ(kivo_sdk::testing::read_file(*r), std::string("\x7f"
                                                          "ELF body\0with nul",
                                                          17));
  EXPECT_EQ(server_.requests(), (std::vector<std::string>{kQuery, kDownload}));
  // The exact list also shows that no temporary file stays beside the cached one.
  EXPECT_EQ(files_under(dir_.path() / "elf"), std::vector<std::string>{"GB01/gboard-GB01-v1.2.3.elf"});

  // A second manager (the next loader run) finds the file.
  ElfManager again(dir_.path() / "elf", server_.origin());
  ASSERT_TRUE(again.ensure_elf("GB01", "1.2.3").ok());
  // Still the query and download from above, so the second manager sent nothing.
  EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(ElfManagerTest, FailuresAndTheirTexts) {
  struct Case {
    const char* what;
    CannedResponse query;
    CannedResponse download;
    std::string text;
  };
  // Two different refusals: this one means that no usable entry matched the version, the next one
  // that an entry matched but its has_elf was not the JSON value true.
  const std::string not_published = "no published firmware found for GB01 v1.2.3";
  const std::string no_elf = "firmware GB01 v1.2.3 does not have an ELF file";
  // JSON of an unexpected shape reads as "not published", while a body that is not JSON at all is
  // a network error. In the case with two matching entries, "a" has no ELF and "b" has one; the
  // lookup stops at "a", so the answer is no_elf.
  const Case cases[] = {
      {"query 404", {404, "gone"}, {}, "ELF not available for GB01 v1.2.3 (HTTP 404)"},
      {"download 500", {200, kPublished}, {500, "oops"}, "ELF download failed for firmware fw-1 (HTTP 500)"},
      {"query not JSON", {200, "<html>"}, {}, "network error"},
      {"data empty", {200, R"({"data":[]})"}, {}, not_published},
      {"data an object", {200, R"({"data":{"version":"1.2.3"}})"}, {}, not_published},
      {"data missing", {200, R"({"items":[]})"}, {}, not_published},
      {"only the first matching entry counts",
       {200, R"({"data":[{"version":"1.2.3","id":"a","has_elf":false},{"version":"1.2.3","id":"b","has_elf":true}]})"},
       {},
       no_elf},
      {"has_elf as text", {200, R"({"data":[{"version":"1.2.3","id":"a","has_elf":"true"}]})"}, {}, no_elf},
      {"has_elf missing", {200, R"({"data":[{"version":"1.2.3","id":"a"}]})"}, {}, no_elf},
      {"numeric id skipped", {200, R"({"data":[{"version":"1.2.3","id":7,"has_elf":true}]})"}, {}, not_published},
      {"versions compared byte for byte",
       {200,
        R"({"data":[{"version":"v1.2.3","id":"a","has_elf":true},{"version":"1.2.3-rc","id":"b","has_elf":true}]})"},
       {},
       not_published},
      {"firmware id that is not a plain name",
       {200, R"({"data":[{"version":"1.2.3","id":"../../etc","has_elf":true}]})"},
       {},
       not_published},
  };
  // All cases share one manager and one cache. That works because no case may leave a file: a
  // leftover would satisfy the next call without any request.
  for (const auto& c : cases) {
    server_.route(kQuery, c.query);
    server_.route(kDownload, c.download);
    auto r = manager_.ensure_elf("GB01", "1.2.3");
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().to_string(), c.text) << c.what;
    EXPECT_TRUE(files_under(dir_.path() / "elf").empty()) << c.what;
  }
}

TEST_F(ElfManagerTest, DownloadCutHalfWayLeavesNoCachedFile) {
  server_.route(kQuery, {200, kPublished});
  // The third value ends the answer after 2048 of the 4096 body bytes.
  server_.route(kDownload, {200, std::string(4096, 'e'), 2048});
  auto r = manager_.ensure_elf("GB01", "1.2.3");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is<ElfError::Network>()) << r.error().debug_string();
  // A partial file under the final name would be taken as complete on the next run, since the
  // cache check accepts any regular file, even an empty one.
  EXPECT_TRUE(files_under(dir_.path() / "elf").empty());

  // The next run downloads it whole.
  server_.route(kDownload, {200, std::string(4096, 'e')});
  // The query route set above still stands; only the download answer was replaced.
  auto again = manager_.ensure_elf("GB01", "1.2.3");
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_EQ(fs::file_size(*again), 4096u);
}

// The body arrived but cannot be put in place (here a directory took the
// file's name meanwhile): the temporary file it was written to goes too.
TEST_F(ElfManagerTest, AFailedStoreLeavesNoTemporaryFile) {
  const auto p = manager_.elf_path("GB01", "1.2.3");
  ASSERT_TRUE(p);
  server_.route(kQuery, {200, kPublished});
  // The callback runs while the download is being answered, after the cache check has found
  // nothing. It turns the target path itself into a directory, and the child inside keeps a simple
  // remove from clearing it.
  server_.route(kDownload, {200, "ELF", std::string::npos, [&] { fs::create_directories(*p / "in-the-way"); }});
  auto r = manager_.ensure_elf("GB01", "1.2.3");
  ASSERT_FALSE(r.ok());
  // The transfer succeeded, so the error has to be Io and not Network.
  EXPECT_TRUE(r.error().is<ElfError::Io>()) << r.error().debug_string();
  std::vector<std::string> left;
  // Lists directories too, unlike files_under, because the entry expected to remain is a
  // directory.
  for (const auto& e : fs::directory_iterator(p->parent_path())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{p->filename().string()}) << "only the directory in the way";
}

TEST_F(ElfManagerTest, CancelledFetchWritesNothing) {
  server_.route(kQuery, {200, kPublished});
  server_.route(kDownload, {200, "ELF"});
  // Set before the call, so the outcome does not depend on timing. Both routes would otherwise let
  // the fetch succeed.
  const std::atomic<bool> cancel{true};
  auto r = manager_.ensure_elf("GB01", "1.2.3", &cancel);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is<ElfError::Network>()) << r.error().debug_string();
  EXPECT_TRUE(files_under(dir_.path() / "elf").empty());
}

TEST_F(ElfManagerTest, KeysThatAreNotSingleNamesTouchNoFileAndAskNothing) {
  // Each pair has one part that could leave the cache directory or name another file. The version
  // with a nul needs its explicit length, since a C string would shorten it to "1". A backslash is
  // refused even where the file system would allow it.
  const std::pair<std::string, std::string> keys[] = {
      {"..", "1.0"},
      {".", "1.0"},
      {"", "1.0"},
      {"a/b", "1.0"},
      {"GB01", "../../x"},
      {"GB01", ""},
      {"GB01", std::string("1\0", 2)},
      {"GB\\01", "1.0"},
  };
  for (const auto& [sn, version] : keys) {
    EXPECT_FALSE(manager_.elf_path(sn, version)) << sn << " " << version;
    auto r = manager_.ensure_elf(sn, version);
    ASSERT_FALSE(r.ok());
    // Refused keys are reported as Io, before the service is asked.
    EXPECT_TRUE(r.error().is<ElfError::Io>());
  }
  EXPECT_TRUE(server_.requests().empty());
  // Even a good family with a bad version, such as GB01 with "../../x", must not leave a GB01
  // directory behind.
  EXPECT_TRUE(fs::is_empty(dir_.path() / "elf"));
}

TEST_F(ElfManagerTest, QueryValueIsPercentEncoded) {
  // Space and & are allowed in a cache key but not raw in a query: an unencoded & would end the sn
  // value after "G B". The error text keeps the family as it was given.
  auto r = manager_.ensure_elf("G B&1", "1.0");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "ELF not available for G B&1 v1.0 (HTTP 404)");
  EXPECT_EQ(server_.requests(), std::vector<std::string>{"/v1/firmwares?sn=G%20B%261"});
}

TEST(ElfManager, WithoutAServiceNothingIsRequested) {
  TempDir dir;
  ElfManager manager(dir.path() / "elf", "");
  ::kivo::log::ScopedCapture capture;
  auto r = manager.ensure_elf("GB01", "1.2.3");
  ASSERT_FALSE(r.ok());
  // The caller gets the same text as for a query answer that is not JSON; the debug line below
  // tells the two apart.
  EXPECT_EQ(r.error().to_string(), "network error");
  // No download is announced, only a debug line that says why none is made.
  constexpr std::string_view kElfTarget = log_target::kElfManagerTarget;
  EXPECT_EQ(capture->count_containing(::kivo::log::Level::Info, kElfTarget, "Downloading ELF"), 0u);
  EXPECT_TRUE(capture->contains(::kivo::log::Level::Debug, kElfTarget,
                                "No firmware service configured: ELF for GB01 v1.2.3 not downloaded"));
}

TEST(ElfManager, UnreachableServiceIsANetworkError) {
  TempDir dir;
  std::string origin;
  {
    // Started only to obtain a port that was free a moment ago. Its destructor closes the socket,
    // so a later connection finds no listener.
    LoopbackHttpServer gone;
    origin = gone.origin();
  }  // nothing listens there any more
  ElfManager manager(dir.path() / "elf", origin);
  auto r = manager.ensure_elf("GB01", "1.2.3");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is<ElfError::Network>());
}

TEST(ElfManager, CacheLiesUnderTheHomeDirectory) {
  TempDir home;
  // Must come before the manager, whose default constructor takes the cache directory from the
  // home directory and creates it.
  kivo_sdk::home::ScopedHomeEnv env(home.path().string());
  ElfManager manager;
  EXPECT_EQ(manager.cache_dir(), home.path() / ".kivo" / "elf");
  EXPECT_TRUE(fs::is_directory(home.path() / ".kivo" / "elf"));
  EXPECT_EQ(manager.base_url(), default_firmware_service_url());
}

TEST(HttpGet, BodyOverTheLimitIsRefused) {
  LoopbackHttpServer server;
  server.route("/big", {200, std::string(100, 'x')});
  // The third value is the body limit in bytes. It is inclusive: 100 bytes fail against 64 and
  // pass against 100.
  auto r = http_get(server.origin() + "/big", HttpGetOptions{10, 60, 64, nullptr});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "response body too large");
  auto ok = http_get(server.origin() + "/big", HttpGetOptions{10, 60, 100, nullptr});
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->body.size(), 100u);
}

TEST(HttpGet, PercentEncodingKeepsOnlyUnreservedBytes) {
  EXPECT_EQ(percent_encode("aZ09-_.~"), "aZ09-_.~");
  // The percent sign is encoded too, as %25, so that it cannot be mistaken for the start of an
  // escape. Hex digits are upper case, and a byte above 0x7F gives two of them.
  EXPECT_EQ(percent_encode("a b/c?d&e=f#%\xff"), "a%20b%2Fc%3Fd%26e%3Df%23%25%FF");
}

// The manager asks only its HTTP client: the lookup, then the download, each
// URL percent-encoded, the same limits on both; a refused lookup stops it.
TEST(ElfManager, AsksItsHttpClient) {
  TempDir cache;
  // The test keeps its own pointer to the client, to read the recorded URLs and options after the
  // manager has used it.
  auto http = std::make_shared<kivo_sdk::testing::FakeHttp>();
  http->route("https://fw.invalid/v1/firmwares?sn=G%20B01",
              {200, R"({"data":[{"version":"1.2.3","id":"fw-1","has_elf":true}]})"});
  http->route("https://fw.invalid/v1/firmwares/fw-1/elf", {200, "ELF"});
  ElfManager manager(cache.path(), "https://fw.invalid/", http);
  auto got = manager.ensure_elf("G B01", "1.2.3");
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(http->urls(), (std::vector<std::string>{"https://fw.invalid/v1/firmwares?sn=G%20B01",
                                                    "https://fw.invalid/v1/firmwares/fw-1/elf"}));
  for (const auto& options : http->options()) {
    EXPECT_EQ(options.max_body, kMaxElfDownload);
    EXPECT_EQ(options.connect_timeout_s, kConnectTimeoutSeconds);
    EXPECT_EQ(options.timeout_s, kRequestTimeoutSeconds);
  }

  auto refusing = std::make_shared<kivo_sdk::testing::FakeHttp>();  // every URL: connection refused
  ElfManager offline(cache.path(), "https://fw.invalid", refusing);
  // GB02 is a family that the shared cache directory does not hold yet; the one fetched above
  // would be found there without a request.
  auto refused = offline.ensure_elf("GB02", "1.2.3");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), ElfError(ElfError::Network{"connection refused"}).to_string());
  // One URL means that the lookup was tried once and no download followed.
  EXPECT_EQ(refusing->urls().size(), 1u);
}

}  // namespace
}  // namespace kivo_sdk::firmware
