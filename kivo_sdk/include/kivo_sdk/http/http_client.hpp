// HTTP as the SDK's services use it (the firmware service, later telemetry):
// one interface, the libcurl client behind it, a scripted fake in the tests.
// A GET holds its body in memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kivo_core/result.hpp"

namespace kivo_sdk::http {

struct HttpResponse {
  long status = 0;
  std::string body;  // read only for a 2xx status
};

struct HttpGetOptions {
  long connect_timeout_s = 10;
  long timeout_s = 60;
  std::uint64_t max_body = 0;  // 0: no limit
  const std::atomic<bool>* cancel = nullptr;
};

struct HttpPostOptions {
  std::string content_type = "application/json";
  long connect_timeout_s = 10;
  long timeout_s = 30;
  const std::atomic<bool>* cancel = nullptr;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // One GET. The error is the transport's own text (connection refused,
  // timed out, body cut short, body over the limit, cancelled); any status
  // the server answers is a response.
  virtual kivo::Result<HttpResponse, std::string> get(const std::string& url, const HttpGetOptions& options) = 0;
  // One POST of `body`; errors as for get(). The answer's body is not kept.
  virtual kivo::Result<HttpResponse, std::string> post(const std::string& url, const std::string& body,
                                                       const HttpPostOptions& options) = 0;
};

// The libcurl client (http and https only), one for the whole process and
// never destroyed. Threads: any; each call is a transfer of its own.
std::shared_ptr<HttpClient> curl_client();

// Percent-encodes every byte except A-Z a-z 0-9 - _ . ~
std::string percent_encode(std::string_view text);

}  // namespace kivo_sdk::http
