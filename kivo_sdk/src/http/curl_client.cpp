#include "kivo_sdk/http/http_client.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace kivo_sdk::http {
namespace {

struct Transfer {
  std::string body;
  std::uint64_t max_body = 0;
  bool too_large = false;
  const std::atomic<bool>* cancel = nullptr;
  long status = 0;
  CURL* handle = nullptr;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->status == 0) curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &t->status);
  if (t->status < 200 || t->status > 299) return CURL_WRITEFUNC_ERROR;  // the body of a failure is not read
  if (t->max_body != 0 && t->body.size() + n > t->max_body) {
    t->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->body.append(data, n);
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->cancel != nullptr && t->cancel->load(std::memory_order_relaxed) ? 1 : 0;
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

namespace {

kivo::Result<HttpResponse, std::string> curl_get(const std::string& url, const HttpGetOptions& options) {
  init_curl_once();
  std::unique_ptr<CURL, void (*)(CURL*)> handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) return kivo::err(std::string("cannot create an HTTP client"));
  CURL* h = handle.get();
  Transfer t;
  t.max_body = options.max_body;
  t.cancel = options.cancel;
  t.handle = h;
  char error[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_s);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, options.timeout_s);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  if (options.max_body != 0) curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body));

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  const bool failed_status = status != 0 && (status < 200 || status > 299);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && failed_status)) {
    if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) return kivo::err(std::string("response body too large"));
    if (rc == CURLE_ABORTED_BY_CALLBACK) return kivo::err(std::string("cancelled"));
    return kivo::err(std::string(error[0] != '\0' ? error : curl_easy_strerror(rc)));
  }
  HttpResponse response;
  response.status = status;
  if (!failed_status) response.body = std::move(t.body);
  return response;
}

class CurlClient final : public HttpClient {
 public:
  kivo::Result<HttpResponse, std::string> get(const std::string& url, const HttpGetOptions& options) override {
    return curl_get(url, options);
  }
};

}  // namespace

std::shared_ptr<HttpClient> curl_client() {
  static const std::shared_ptr<HttpClient> client = std::make_shared<CurlClient>();
  return client;
}

}  // namespace kivo_sdk::http
