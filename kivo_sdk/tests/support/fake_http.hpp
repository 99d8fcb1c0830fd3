// A scripted HTTP client: canned GET responses by exact URL, "connection
// refused" for every other URL; POST answers taken in turn from a script, then
// a default answer; and a record of each request.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kivo_sdk/http/http_client.hpp"

namespace kivo_sdk::testing {

class FakeHttp final : public http::HttpClient {
 public:
  using Answer = kivo::Result<http::HttpResponse, std::string>;

  struct Post {
    std::string url;
    std::string body;
    http::HttpPostOptions options;
  };

  void route(std::string url, http::HttpResponse response) {
    std::lock_guard l(m_);
    routes_[std::move(url)] = std::move(response);
  }
  // The next POSTs' answers, in order.
  void script_posts(std::vector<Answer> answers) {
    std::lock_guard l(m_);
    for (auto& a : answers) script_.push_back(std::move(a));
  }
  // The answer once the script is used up (at first: status 200).
  void default_post(Answer answer) {
    std::lock_guard l(m_);
    default_post_ = std::move(answer);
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

  kivo::Result<http::HttpResponse, std::string> post(const std::string& url, const std::string& body,
                                                     const http::HttpPostOptions& options) override {
    std::lock_guard l(m_);
    posts_.push_back(Post{url, body, options});
    if (script_.empty()) return default_post_;
    Answer answer = std::move(script_.front());
    script_.pop_front();
    return answer;
  }

  std::vector<std::string> urls() const {
    std::lock_guard l(m_);
    return urls_;
  }
  std::vector<http::HttpGetOptions> options() const {
    std::lock_guard l(m_);
    return options_;
  }
  std::vector<Post> posts() const {
    std::lock_guard l(m_);
    return posts_;
  }

 private:
  mutable std::mutex m_;
  std::map<std::string, http::HttpResponse> routes_;
  std::vector<std::string> urls_;
  std::vector<http::HttpGetOptions> options_;
  std::deque<Answer> script_;
  Answer default_post_ = http::HttpResponse{200, {}};
  std::vector<Post> posts_;
};

}  // namespace kivo_sdk::testing
