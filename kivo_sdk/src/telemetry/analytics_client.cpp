/*
 * Sends analytics events to an ingestion service, one JSON POST for each batch. configure checks
 * the project key and host and derives the batch URL; send_batch then uses that configuration as
 * it stands, posts the text from batch_body and turns a transport failure or a status outside 200
 * to 299 into an error text. Nothing is retried or stored here, so keeping undelivered events is
 * up to the caller.
 */
#include "kivo_sdk/telemetry/analytics_client.hpp"

#include <fmt/format.h>

#include "kivo_sdk/http/policy.hpp"

namespace kivo_sdk::telemetry::analytics {

kivo::Result<ClientConfig, std::string> configure(std::string_view api_key, std::optional<std::string_view> host) {
  if (api_key.empty()) return kivo::err(std::string("the project key is empty"));
  if (!host || host->empty()) return kivo::err(std::string("no ingestion host is configured"));
  // Trailing slashes are cut so that a host written with one, several or none gives the same batch
  // URL.
  std::string base(*host);
  while (!base.empty() && base.back() == '/') base.pop_back();
  ClientConfig config{std::string(api_key), base + "/batch/"};
  if (!http::url_allowed(config.batch_url))
    return kivo::err(std::string("the ingestion host must be https://, or http:// to a loopback address"));
  return config;
}

std::string batch_body(const std::string& api_key, const std::vector<AnalyticsEvent>& events,
                       bool historical_migration) {
  nlohmann::json batch = nlohmann::json::array();
  for (const AnalyticsEvent& e : events) {
    // Properties that are not a JSON object are replaced by an empty one, because the emplace
    // calls below need an object to add keys to.
    nlohmann::json properties = e.properties.is_object() ? e.properties : nlohmann::json::object();
    // emplace leaves an existing key alone, so an event that already carries one of these library
    // fields keeps its own value.
    properties.emplace("$lib", kLibName);
    properties.emplace("$lib_version", kLibVersion);
    properties.emplace("$lib_version__major", kLibVersionMajor);
    properties.emplace("$lib_version__minor", kLibVersionMinor);
    properties.emplace("$lib_version__patch", kLibVersionPatch);
    nlohmann::json item = nlohmann::json::object();
    item["api_key"] = api_key;
    item["uuid"] = e.uuid;
    item["event"] = e.event;
    item["$distinct_id"] = e.distinct_id;
    item["properties"] = std::move(properties);
    // A missing timestamp is sent as an explicit null, so the key is present in every item.
    item["timestamp"] = e.timestamp ? nlohmann::json(*e.timestamp) : nlohmann::json(nullptr);
    batch.push_back(std::move(item));
  }
  nlohmann::json body = nlohmann::json::object();
  body["api_key"] = api_key;
  body["historical_migration"] = historical_migration;
  body["batch"] = std::move(batch);
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

AnalyticsClient::AnalyticsClient(ClientConfig config, std::shared_ptr<http::HttpClient> http)
    : config_(std::move(config)), http_(std::move(http)) {}

kivo::Result<kivo::Unit, std::string> AnalyticsClient::send_batch(const std::vector<AnalyticsEvent>& events,
                                                                  bool historical_migration,
                                                                  const std::atomic<bool>* cancel) const {
  http::HttpPostOptions options;
  options.content_type = "application/json";
  options.timeout_s = kRequestTimeoutS;
  // The flag is passed on as a raw pointer and must stay alive until post returns.
  options.cancel = cancel;
  auto response = http_->post(config_.batch_url, batch_body(config_.api_key, events, historical_migration), options);
  if (!response) return kivo::err(std::move(response).error());
  const long status = response.value().status;
  if (status < 200 || status > 299) return kivo::err(fmt::format("the service answered HTTP status {}", status));
  return kivo::Unit{};
}

}  // namespace kivo_sdk::telemetry::analytics
