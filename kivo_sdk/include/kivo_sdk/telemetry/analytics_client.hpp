// The product-analytics client: usage events sent as one POST to the PostHog
// batch interface ("{host}/batch/"). It has no default host, never evaluates
// feature flags and makes no request until a batch is sent.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kivo_core/result.hpp"
#include "kivo_sdk/http/http_client.hpp"

namespace kivo_sdk::telemetry::analytics {

// The library identification added to every event's properties.
inline constexpr std::string_view kLibName = "kivo-sdk-cpp";
inline constexpr std::string_view kLibVersion = "2026.10.26";
inline constexpr int kLibVersionMajor = 2026;
inline constexpr int kLibVersionMinor = 10;
inline constexpr int kLibVersionPatch = 26;
inline constexpr long kRequestTimeoutS = 30;

struct AnalyticsEvent {
  std::string event;
  std::string distinct_id;
  nlohmann::json properties = nlohmann::json::object();
  std::optional<std::string> timestamp;  // RFC 3339, UTC
  std::string uuid;
};

struct ClientConfig {
  std::string api_key;
  std::string batch_url;  // the host without a trailing "/", then "/batch/"
};

// Errors: an empty key; no host (this client has none of its own); a host
// the HTTP client may not ask (see http/policy.hpp).
kivo::Result<ClientConfig, std::string> configure(std::string_view api_key, std::optional<std::string_view> host);

// The request body of one batch.
std::string batch_body(const std::string& api_key, const std::vector<AnalyticsEvent>& events,
                       bool historical_migration);

class AnalyticsClient {
 public:
  AnalyticsClient(ClientConfig config, std::shared_ptr<http::HttpClient> http);

  // One POST; success for a status 200 to 299, else an error text (the
  // transport's, or the status). `cancel` ends a request in flight.
  kivo::Result<kivo::Unit, std::string> send_batch(const std::vector<AnalyticsEvent>& events, bool historical_migration,
                                                   const std::atomic<bool>* cancel = nullptr) const;

  const ClientConfig& config() const noexcept { return config_; }

 private:
  ClientConfig config_;
  std::shared_ptr<http::HttpClient> http_;
};

}  // namespace kivo_sdk::telemetry::analytics
