// A scripted HTTP client: canned responses by exact URL, "connection refused"
// for every other URL, and a record of each request.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kivo_sdk/http/http_client.hpp"

namespace kivo_sdk::testing {

class FakeHttp final : public http::HttpClient {
 public:
  void route(std::string url, http::HttpResponse response) {
    std::lock_guard l(m_);
    routes_[std::move(url)] = std::move(response);
  }

  kivo::Result<http::HttpResponse, std::string> get(const std::string& url,
                                                    const http::HttpGetOptions& options) override {
    std::lock_guard l(m_);
    urls_.push_back(url);
    options_.push_back(options);
    const auto it = routes_.find(url);
    if (it == routes_.end()) return kivo::err(std::string("connection refused"));
    return it->second;
  }

  std::vector<std::string> urls() const {
    std::lock_guard l(m_);
    return urls_;
  }
  std::vector<http::HttpGetOptions> options() const {
    std::lock_guard l(m_);
    return options_;
  }

 private:
  mutable std::mutex m_;
  std::map<std::string, http::HttpResponse> routes_;
  std::vector<std::string> urls_;
  std::vector<http::HttpGetOptions> options_;
};

}  // namespace kivo_sdk::testing
