#pragma once
// HTTP/1.1 client over libcurl.
//
// One HttpClient is shared by many threads; each send() is its own exchange with
// its own curl handles, driven by the calling thread. An exchange gives first the
// status and headers (send), then the body in chunks as it arrives (next_chunk).
// Every wait takes a std::stop_token and ends at once when a stop is requested.
//
// Fixed behaviour: HTTP/1.1 only; http and https only; redirects are not
// followed (a 3xx comes back as it is); proxies come from the environment
// (http_proxy, https_proxy, no_proxy, ...); server certificates are always
// verified against the system CA store. The total time-out covers the whole
// exchange, from connecting until the last byte of a streamed body.

#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::support {

// The most of a refusal's body (4xx, 5xx) a caller reads: an error's JSON
// text comes nowhere near it, and a reply past it is read as one without a
// body (the status then speaks for it).
inline constexpr std::size_t kMaxErrorBodyBytes = 1 << 20;

struct HttpClientOptions {
  // Time allowed to connect (TCP and TLS); none: libcurl's default (300 s).
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Time allowed for the whole exchange, body included; none: no limit.
  std::optional<std::chrono::milliseconds> total_timeout;
};

struct HttpHeader {
  std::string name;
  std::string value;
  friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent in this order with the names spelled as given. Added around them:
  // libcurl's "Host" first, then "accept: */*" unless one is named "accept"
  // (any case), and after them, with a body, "content-length". Nothing else.
  std::vector<HttpHeader> headers;
  // Sent as it is (with Content-Length) when not empty, or always for POST, PUT and PATCH.
  std::string body;
};

enum class HttpErrorKind {
  timeout,          // the connect or total time-out ran out
  cancelled,        // the stop token was triggered while waiting
  connect,          // no connection: name lookup, refused, TLS handshake or certificate
  transport,        // any other failure on the way: reset, truncated body, bad reply, ...
  invalid_request,  // refused before sending: bad URL or scheme, bad method, header name or value
  too_large,        // the body went past the bound its reader set (read_all)
};

// A transport failure; `text` is an English description (libcurl's where it comes from there).
struct HttpError {
  HttpErrorKind kind;
  std::string text;
  bool is_timeout() const { return kind == HttpErrorKind::timeout; }
};

// The reply of one exchange: status and head first; the body is read from it.
// Destroying it abandons whatever of the exchange is left (the connection closes).
class HttpResponse {
 public:
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  // The status code of the final response (interim 1xx responses are skipped).
  int status() const;
  // The response headers in the order received, names and values as received
  // (values without surrounding blanks).
  const std::vector<HttpHeader>& headers() const;
  // The value of the first header with this name (compared without regard to ASCII case).
  std::optional<std::string_view> header(std::string_view name) const;

  // Waits for the next piece of the body: bytes (never empty), std::nullopt at
  // the end of the body, or a failure (a time-out, cancellation, a body cut
  // short). Bytes already received are returned without waiting, even when a
  // stop has been requested; the token is looked at only when the call has to
  // wait. After the end or a failure (other than cancellation) every further
  // call gives the same answer again.
  std::expected<std::optional<std::string>, HttpError> next_chunk(std::stop_token stop);

  // Reads the rest of the body into one string. Past `limit` bytes it reads no
  // further and fails (too_large): a server that never ends the body does not
  // grow the reader's memory.
  std::expected<std::string, HttpError> read_all(
      std::stop_token stop, std::size_t limit = std::numeric_limits<std::size_t>::max());

 private:
  friend class HttpClient;
  struct Exchange;
  explicit HttpResponse(std::unique_ptr<Exchange> exchange);
  std::unique_ptr<Exchange> exchange_;
};

class HttpClient {
 public:
  // Builds a client; fails (with an English description) when libcurl cannot
  // be initialised or lacks what the client needs.
  static std::expected<HttpClient, std::string> create(HttpClientOptions options);

  // Sends the request and waits for the status and headers of the final
  // response. Safe to call from several threads at once.
  std::expected<HttpResponse, HttpError> send(const HttpRequest& request,
                                              std::stop_token stop) const;

  const HttpClientOptions& options() const { return options_; }

 private:
  explicit HttpClient(HttpClientOptions options) : options_(options) {}
  HttpClientOptions options_;
};

}  // namespace kivo::support
