// One HTTP GET over libcurl, the body held in memory: the firmware service's
// only transport.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "kivo_core/result.hpp"

namespace kivo_sdk::firmware {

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

// The error is the transport's own text (connection refused, timed out,
// body cut short, body over the limit, cancelled).
kivo::Result<HttpResponse, std::string> http_get(const std::string& url, const HttpGetOptions& options);

// Percent-encodes every byte except A-Z a-z 0-9 - _ . ~
std::string percent_encode(std::string_view text);

}  // namespace kivo_sdk::firmware
