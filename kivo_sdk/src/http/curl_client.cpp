/*
 * Implements the HTTP client on libcurl, with one fresh easy handle per request. Each request is
 * checked against the URL policy, given the common options and run to its end on the calling
 * thread, while callbacks collect the body and watch for cancellation through a shared Transfer.
 * finish() then turns curl's result into a response or an error text. A status outside 200 to 299
 * is still a response, but with an empty body.
 */
#include "kivo_sdk/http/http_client.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include "kivo_sdk/http/policy.hpp"

#include <memory>
#include <mutex>

namespace kivo_sdk::http {
namespace {

// State shared between a request and its callbacks; curl holds a raw pointer to it, so it must
// stay in place until the transfer is over.
struct Transfer {
  std::string body;
  // 0 means no limit.
  std::uint64_t max_body = 0;
  bool too_large = false;
  bool discard = false;  // the body is only read to the end
  const std::atomic<bool>* cancel = nullptr;
  // 0 until on_body has looked up the response code, so the lookup is not repeated for each piece.
  long status = 0;
  CURL* handle = nullptr;
};

// Called for each piece of the body. Returning n goes on; CURL_WRITEFUNC_ERROR ends the transfer
// with CURLE_WRITE_ERROR.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->status == 0) curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &t->status);
  if (t->status < 200 || t->status > 299) return CURL_WRITEFUNC_ERROR;  // the body of a failure is not read
  // Tested before appending: with a limit of 1000 and 900 bytes held, a piece of 200 is refused
  // and one of 100 still fits. The flag lets finish() tell this from other write errors.
  if (t->max_body != 0 && t->body.size() + n > t->max_body) {
    t->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (!t->discard) t->body.append(data, n);
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A nonzero result makes curl stop with CURLE_ABORTED_BY_CALLBACK, reported as cancelled.
  // Relaxed order is enough, as the flag guards no other data.
  return t->cancel != nullptr && t->cancel->load(std::memory_order_relaxed) ? 1 : 0;
}

void init_curl_once() {
  // Global setup must not run twice at once, and requests may start on several threads.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The worst case, where each byte becomes three characters.
  out.reserve(text.size() * 3);
  // Unsigned, so bytes above 127 give a valid index into kHex. A space, 0x20, becomes %20, and a
  // two-byte UTF-8 character becomes two such groups.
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

#ifdef KIVO_HTTP_LOOPBACK_ONLY
// Test builds: no socket to an address beyond this host opens, whatever the
// URL named or the resolver answered.
curl_socket_t open_loopback_socket(void*, curlsocktype, curl_sockaddr* address) {
  if (!is_loopback_address(&address->addr, address->addrlen)) return CURL_SOCKET_BAD;
  return ::socket(address->family, address->socktype, address->protocol);
}
#endif

using Handle = std::unique_ptr<CURL, void (*)(CURL*)>;

// The options every request shares. The URL has passed url_allowed().
void set_common(CURL* h, const std::string& url, Transfer& t, char* error, long connect_timeout_s, long timeout_s) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect target would not have passed url_allowed(), so redirects are not followed; the
  // caller gets the 3xx status.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // A loopback service is never reached through a proxy.
  if (is_loopback_literal(url_host(url))) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
#ifdef KIVO_HTTP_LOOPBACK_ONLY
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_loopback_socket);
#endif
  // Keeps curl from using signals for timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, connect_timeout_s);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, timeout_s);
  // curl writes here during the transfer, so the buffer must outlive it and hold CURL_ERROR_SIZE
  // bytes.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  // Progress is off by default, and on_progress would then never be called, leaving requests
  // impossible to cancel.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
}

kivo::Result<HttpResponse, std::string> refused() {
  return kivo::err(std::string("refused: only https, or http to a loopback address"));
}

kivo::Result<HttpResponse, std::string> finish(CURL* h, CURLcode rc, Transfer& t, const char* error) {
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  const bool failed_status = status != 0 && (status < 200 || status > 299);
  // on_body stops the transfer itself on a failure status, so that write error is expected: a 404
  // with a body arrives here as CURLE_WRITE_ERROR and leaves as a response with status 404.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && failed_status)) {
    // Either on_body counted past the limit, or curl saw an announced length above it.
    if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) return kivo::err(std::string("response body too large"));
    if (rc == CURLE_ABORTED_BY_CALLBACK) return kivo::err(std::string("cancelled"));
    // The buffer has the more precise text when curl filled it; otherwise the general text for the
    // code is used.
    return kivo::err(std::string(error[0] != '\0' ? error : curl_easy_strerror(rc)));
  }
  HttpResponse response;
  response.status = status;
  if (!failed_status) response.body = std::move(t.body);
  return response;
}

kivo::Result<HttpResponse, std::string> curl_get(const std::string& url, const HttpGetOptions& options) {
  if (!url_allowed(url)) return refused();
  init_curl_once();
  Handle handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) return kivo::err(std::string("cannot create an HTTP client"));
  CURL* h = handle.get();
  Transfer t;
  t.max_body = options.max_body;
  t.cancel = options.cancel;
  t.handle = h;
  char error[CURL_ERROR_SIZE] = {};
  set_common(h, url, t, error, options.connect_timeout_s, options.timeout_s);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // Lets curl refuse an announced size before reading the body; on_body still counts, for bodies
  // whose length is not announced.
  if (options.max_body != 0) curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body));
  return finish(h, curl_easy_perform(h), t, error);
}

kivo::Result<HttpResponse, std::string> curl_post(const std::string& url, const std::string& body,
                                                  const HttpPostOptions& options) {
  if (!url_allowed(url)) return refused();
  init_curl_once();
  Handle handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) return kivo::err(std::string("cannot create an HTTP client"));
  CURL* h = handle.get();
  Transfer t;
  // The caller gets only the status of a POST; the reply is still read to its end.
  t.discard = true;
  t.cancel = options.cancel;
  t.handle = h;
  char error[CURL_ERROR_SIZE] = {};
  set_common(h, url, t, error, options.connect_timeout_s, options.timeout_s);
  const std::string content_type = "Content-Type: " + options.content_type;
  // curl does not copy the list, so it is kept alive until the transfer has finished.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(curl_slist_append(nullptr, content_type.c_str()),
                                                             &curl_slist_free_all);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // Not copied by curl either; body belongs to the caller and outlasts this call. The explicit
  // size below allows zero bytes inside it.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  return finish(h, curl_easy_perform(h), t, error);
}

// Holds no state, so one shared instance can serve several threads, each call with its own handle.
class CurlClient final : public HttpClient {
 public:
  kivo::Result<HttpResponse, std::string> get(const std::string& url, const HttpGetOptions& options) override {
    return curl_get(url, options);
  }
  kivo::Result<HttpResponse, std::string> post(const std::string& url, const std::string& body,
                                               const HttpPostOptions& options) override {
    return curl_post(url, body, options);
  }
};

}  // namespace

std::shared_ptr<HttpClient> curl_client() {
  // Never destroyed: background work (a device's log loader, the telemetry
  // upload) may still take the client while the process exits and its static
  // objects are destroyed, and a copy of a destroyed shared_ptr revives its
  // freed control block.
  static const auto* client = new std::shared_ptr<HttpClient>(std::make_shared<CurlClient>());
  return *client;
}

}  // namespace kivo_sdk::http
