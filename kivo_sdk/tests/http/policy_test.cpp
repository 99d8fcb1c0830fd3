/*
 * Checks the rule for which URLs the HTTP client may fetch and which socket addresses count as
 * loopback. The URL check works on text before anything is resolved, the address check on the
 * binary sockaddr, and the last test shows the real client applying the URL rule to both post and
 * get.
 */
#include "kivo_sdk/http/policy.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

#include "kivo_sdk/http/http_client.hpp"

namespace {

using kivo_sdk::http::is_loopback_address;
using kivo_sdk::http::url_allowed;

TEST(HttpPolicy, HttpsToAnyHostPlainHttpOnlyToALoopbackLiteral) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"http://10.0.0.1/", false},
      {"http://localhost.evil/", false},
      {"http://localhost/", false},
      {"https://h/", true},
      {"HTTPS://h/batch/", true},
      {"http://127.0.0.2/", true},
      {"http://127.0.0.1:8080/batch/", true},
      {"http://[::1]:80/", true},
      {"http://[::2]/", false},
      {"http://127.0.0.1@evil.example/", false},
      {"https://user@h/", false},
      {"http://127.0.0.1.evil.example/", false},
      {"ftp://127.0.0.1/", false},
      {"https:///", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(url_allowed(c.url), c.allowed) << c.url;
}

sockaddr_in v4(const char* text) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // A mistyped address in a table fails here, instead of being compared as an all-zero address.
  EXPECT_EQ(::inet_pton(AF_INET, text, &a.sin_addr), 1) << text;
  return a;
}

sockaddr_in6 v6(const char* text) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  EXPECT_EQ(::inet_pton(AF_INET6, text, &a.sin6_addr), 1) << text;
  return a;
}

// The test build's socket-open hook opens a socket only for these.
TEST(HttpPolicy, OnlyLoopbackAddressesOpenASocket) {
  struct Case {
    const char* address;
    bool loopback;
  };
  const Case cases[] = {
      {"8.8.8.8", false},  {"::ffff:8.8.8.8", false}, {"10.0.0.1", false}, {"192.0.2.1", false},
      {"127.0.0.2", true}, {"127.255.255.255", true}, {"::1", true},       {"::ffff:127.0.0.1", true},
      {"::", false},       {"fe80::1", false},
  };
  for (const Case& c : cases) {
    const std::string text = c.address;
    bool loopback = false;
    // A colon occurs in every IPv6 text form, the mapped ones included, and in no IPv4 one, so it
    // picks the family.
    if (text.find(':') == std::string::npos) {
      const sockaddr_in a = v4(c.address);
      loopback = is_loopback_address(reinterpret_cast<const sockaddr*>(&a), sizeof a);
    } else {
      const sockaddr_in6 a = v6(c.address);
      loopback = is_loopback_address(reinterpret_cast<const sockaddr*>(&a), sizeof a);
    }
    EXPECT_EQ(loopback, c.loopback) << c.address;
  }
  const sockaddr_in short_one = v4("127.0.0.1");
  // Four bytes cover just the family and port, so the length has to be checked before the address
  // is read.
  EXPECT_FALSE(is_loopback_address(reinterpret_cast<const sockaddr*>(&short_one), 4)) << "a cut address";
  EXPECT_FALSE(is_loopback_address(nullptr, 0));
}

// The libcurl client refuses a URL outside the policy before any connection.
TEST(HttpPolicy, TheClientRefusesAPlainHttpUrlToAnotherHost) {
  const auto client = kivo_sdk::http::curl_client();
  auto posted = client->post("http://10.0.0.1/batch/", "{}", {});
  ASSERT_FALSE(posted.ok());
  EXPECT_NE(posted.error().find("refused"), std::string::npos) << posted.error();
  auto got = client->get("http://localhost.evil/", {});
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().find("refused"), std::string::npos) << got.error();
}

}  // namespace
