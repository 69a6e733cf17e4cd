/*
 * Sends HTTP/1.1 requests through libcurl on the caller's thread and hands the response body back
 * in pieces as the caller asks for them. HttpClient::send checks the request, builds an Exchange
 * and drives it until the response head is in; the HttpResponse then owns that Exchange, and
 * next_chunk and read_all drive the same transfer on. libcurl's callbacks write into the Exchange
 * through a raw pointer, so it sits on the heap and keeps its address when the response is moved.
 * Between these calls nothing here moves the transfer on.
 */
#include "support/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "support/messages.hpp"

namespace kivo::support {

namespace {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using SlistHandle = std::unique_ptr<curl_slist, SlistDeleter>;

// Body bytes held between two next_chunk calls; beyond this the transfer is
// paused, so a reader that falls behind does not make memory grow.
constexpr std::size_t kMaxPendingBody = 256 * 1024;
// Upper bound of one wait inside libcurl; a stop request wakes it earlier.
constexpr int kPollCapMs = 1000;

// Runs curl_global_init once per process and keeps the outcome: an empty string means success, and
// a failure is handed to later callers without another try.
std::string global_init_failure() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) {
      failure = std::string(messages::kCurlInitFailed) + curl_easy_strerror(code);
    }
  });
  return failure;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Folds A to Z only, so the comparison does not depend on the locale as one with
           // tolower would.
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

// RFC 9110 token characters: what a method or a header name may hold.
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= '0' && u <= '9') return true;
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z')) return true;
    // strchr also finds the NUL that ends its search string, so without the second test a NUL byte
    // would pass as a token character.
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
  });
}

// A value with CR or LF could smuggle another header or request; NUL and the
// other controls (tab aside) have no place in a header either.
bool is_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7F;
  });
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Name lookup, connecting and TLS setup count as connect; a code not listed, such as a connection
// lost in mid-body, counts as transport. libcurl has one time-out code for both limits, so a
// connect that takes too long is a timeout here, not a connect error.
HttpErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::timeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
      return HttpErrorKind::connect;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return HttpErrorKind::invalid_request;
    default:
      return HttpErrorKind::transport;
  }
}

HttpError refused(std::string text) {
  return HttpError{HttpErrorKind::invalid_request, std::move(text)};
}

}  // namespace

// One request/response exchange: its own easy and multi handle, the request's
// header list and body (libcurl reads them while sending), and what has come
// back so far.
struct HttpResponse::Exchange {
  EasyHandle easy;
  MultiHandle multi;
  SlistHandle header_list;
  bool attached = false;  // easy is inside multi
  std::string request_body;
  // libcurl writes its detailed error text here, so the buffer must live as long as the easy
  // handle; error_of falls back to the general text for the code while it is empty.
  char error_buffer[CURL_ERROR_SIZE] = {};

  int status = 0;
  std::vector<HttpHeader> headers;
  // Set by the empty line that ends a head with status 200 or above; send waits for it.
  bool head_done = false;

  std::string pending_body;
  // True from the moment on_body turns a piece away until next_chunk resumes the transfer.
  bool paused = false;
  bool finished = false;
  CURLcode result = CURLE_OK;
  std::optional<HttpError> failure;  // sticky once the body has failed

  Exchange() = default;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  ~Exchange() {
    // The easy handle must leave the multi handle before either is cleaned up,
    // and the header list must outlive the easy handle.
    if (attached) curl_multi_remove_handle(multi.get(), easy.get());
    easy.reset();
    multi.reset();
    header_list.reset();
  }

  HttpError error_of(CURLcode code) const {
    std::string text =
        error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(code);
    return HttpError{kind_of(code), std::move(text)};
  }

  // libcurl calls this once for each complete header line, including the status line and the
  // closing empty line. A return value other than total would abort the transfer, so ignored lines
  // report total as well.
  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    auto& ex = *static_cast<Exchange*>(self);
    const size_t total = size * count;
    if (ex.head_done) return total;  // trailers of a chunked body: not part of the head
    std::string_view line(data, total);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new status line: an interim (1xx) head before it is forgotten.
      ex.headers.clear();
      ex.status = 0;
      const auto space = line.find(' ');
      // Three characters must follow the space: in "HTTP/1.1 204 No Content" it is at index 8, so
      // the line needs at least 12 characters and the code is read from index 9.
      if (space != std::string_view::npos && line.size() >= space + 4) {
        int code = 0;
        // A character that is no digit drives the code below zero, and later digits cannot bring
        // it back: "2x4" goes 2, -1000, -9996, which becomes status 0.
        for (char c : line.substr(space + 1, 3))
          code = c >= '0' && c <= '9' ? code * 10 + (c - '0') : -1000;
        ex.status = std::max(code, 0);
      }
    } else if (line.empty()) {
      // An interim head ends with an empty line too, so the line alone does not prove that the
      // final head is complete.
      if (ex.status >= 200) ex.head_done = true;
    } else if ((line.front() == ' ' || line.front() == '\t') && !ex.headers.empty()) {
      // Obsolete line folding: the line continues the previous value.
      auto& value = ex.headers.back().value;
      value += ' ';
      value += trim_blanks(line);
    } else {
      const auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        ex.headers.push_back(HttpHeader{std::string(line.substr(0, colon)),
                                        std::string(trim_blanks(line.substr(colon + 1)))});
      }
    }
    return total;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    auto& ex = *static_cast<Exchange*>(self);
    const size_t total = size * count;
    // With nothing pending, a piece is taken whatever its size; otherwise one larger than the
    // limit could never get through. With 250,000 bytes pending, a piece of 16,384 would make
    // 266,384, more than 262,144, and pauses the transfer.
    if (!ex.pending_body.empty() && ex.pending_body.size() + total > kMaxPendingBody) {
      ex.paused = true;
      return CURL_WRITEFUNC_PAUSE;  // libcurl keeps these bytes and hands them again on resume
    }
    ex.pending_body.append(data, total);
    return total;
  }

  // curl_multi_perform returns only errors of the multi handle; how the transfer itself ended
  // comes through this message queue.
  void collect_finished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy.get()) {
        finished = true;
        result = message->data.result;
      }
    }
  }

  // Runs the transfer on this thread until ready() holds or the transfer ends;
  // a stop request wakes the wait at once and ends it as cancelled.
  template <typename Ready>
  std::optional<HttpError> drive(const std::stop_token& stop, Ready ready) {
    CURLM* handle = multi.get();
    // The stop request may come from another thread, and curl_multi_wakeup is made to be called
    // from there. The callback's destructor waits for a call in progress, so the handle is not
    // touched through it after drive has returned.
    std::stop_callback wake(stop, [handle] { curl_multi_wakeup(handle); });
    while (true) {
      int running = 0;
      CURLMcode code = curl_multi_perform(handle, &running);
      if (code != CURLM_OK) return HttpError{HttpErrorKind::transport, curl_multi_strerror(code)};
      collect_finished();
      // Tested before the stop request, so what has already arrived wins over a cancellation. An
      // empty result also covers a transfer that ended in failure; callers must look at the stored
      // result code for that.
      if (ready() || finished) return std::nullopt;
      if (stop.stop_requested()) {
        return HttpError{HttpErrorKind::cancelled, std::string(messages::kCancelled)};
      }
      // libcurl remembers a wake-up sent before the wait begins, so a stop request arriving just
      // after the test above still ends this poll at once.
      code = curl_multi_poll(handle, nullptr, 0, kPollCapMs, nullptr);
      if (code != CURLM_OK) return HttpError{HttpErrorKind::transport, curl_multi_strerror(code)};
    }
  }

  // std::exchange leaves a definitely empty string behind, which next_chunk relies on; a plain
  // move would leave the content unspecified.
  std::string take_pending() { return std::exchange(pending_body, std::string()); }

  // An empty optional marks the regular end of the body. An error is also stored in failure, so
  // later calls repeat it.
  std::expected<std::optional<std::string>, HttpError> end_of_transfer() {
    if (result == CURLE_OK) return std::optional<std::string>();
    failure = error_of(result);
    return std::unexpected(*failure);
  }
};

HttpResponse::HttpResponse(std::unique_ptr<Exchange> exchange) : exchange_(std::move(exchange)) {}
// Defaulted here, where Exchange is a complete type that unique_ptr can delete. A moved-from
// response holds no exchange, so its accessors and read methods must not be called until it is
// assigned again.
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

int HttpResponse::status() const { return exchange_->status; }

const std::vector<HttpHeader>& HttpResponse::headers() const { return exchange_->headers; }

// The first header of that name wins. The view points into the exchange and stays valid while the
// body is read, because on_header stores nothing once the head is done.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& header : exchange_->headers) {
    if (ascii_iequals(header.name, name)) return std::string_view(header.value);
  }
  return std::nullopt;
}

// Bytes already received go out before a stored failure or the end is reported, so the part of the
// body that arrived before a break is not lost. The transfer may be finished on the first call,
// since send can take in a short body together with the head.
std::expected<std::optional<std::string>, HttpError> HttpResponse::next_chunk(
    std::stop_token stop) {
  Exchange& ex = *exchange_;
  if (!ex.pending_body.empty()) return ex.take_pending();
  if (ex.failure) return std::unexpected(*ex.failure);
  if (ex.finished) return ex.end_of_transfer();
  if (ex.paused) {
    // Must be cleared before the resume: curl_easy_pause can call on_body from inside, which may
    // set it again.
    ex.paused = false;
    curl_easy_pause(ex.easy.get(), CURLPAUSE_CONT);  // may deliver held bytes right here
    if (!ex.pending_body.empty()) return ex.take_pending();
  }
  auto interrupted = ex.drive(stop, [&ex] { return !ex.pending_body.empty(); });
  // Also covers a transfer that ended in the same round; the next call then reports how it ended.
  if (!ex.pending_body.empty()) return ex.take_pending();
  if (interrupted) {
    // A cancellation is not stored, so a later call with a fresh stop token can go on with the
    // same body.
    if (interrupted->kind != HttpErrorKind::cancelled) ex.failure = interrupted;
    return std::unexpected(std::move(*interrupted));
  }
  return ex.end_of_transfer();
}

// Any error, including too_large, drops the part collected so far.
std::expected<std::string, HttpError> HttpResponse::read_all(std::stop_token stop,
                                                             std::size_t limit) {
  std::string body;
  while (true) {
    auto chunk = next_chunk(stop);
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    if (!*chunk) return body;
    // The body never grows past the limit, so the subtraction cannot wrap, while adding the two
    // sizes might. With a limit of 10 and 8 bytes held, a chunk of 2 passes and one of 3 is
    // refused.
    if ((*chunk)->size() > limit - body.size()) {
      return std::unexpected(
          HttpError{HttpErrorKind::too_large, std::string(messages::kBodyTooLarge)});
    }
    body += **chunk;
  }
}

// A libcurl that cannot start or was built without TLS is reported here, before a request is
// tried.
std::expected<HttpClient, std::string> HttpClient::create(HttpClientOptions options) {
  if (auto failure = global_init_failure(); !failure.empty()) return std::unexpected(failure);
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0) {
    return std::unexpected(std::string(messages::kCurlWithoutTls));
  }
  return HttpClient(options);
}

// Returns once the final response head is in, while the body may still be arriving. A status such
// as 404 is an ordinary response, not an HttpError. On an early return the Exchange destructor
// gives up the transfer.
std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request,
                                                        std::stop_token stop) const {
  // libcurl would guess a protocol for a URL without a scheme, so the prefix is required here.
  if (!starts_with_ignoring_case(request.url, "http://") &&
      !starts_with_ignoring_case(request.url, "https://")) {
    return std::unexpected(refused(std::string(messages::kUnsupportedScheme)));
  }
  if (!is_token(request.method))
    return std::unexpected(refused(std::string(messages::kInvalidMethod)));

  auto ex = std::make_unique<HttpResponse::Exchange>();

  // Header list: the default accept first, then the request's own headers as
  // given, then content-length (libcurl would write it capitalised), then
  // blanks that stop libcurl from adding headers of its own. libcurl always
  // writes "Host" itself, first.
  bool has_accept = false;
  bool has_content_type = false;
  bool has_content_length = false;
  bool has_expect = false;
  for (const auto& header : request.headers) {
    if (!is_token(header.name)) {
      return std::unexpected(refused(std::string(messages::kInvalidHeaderName) + header.name));
    }
    if (!is_header_value(header.value)) {
      // The text names only the header, so a value such as an authorization token does not end up
      // in an error message.
      return std::unexpected(refused(std::string(messages::kInvalidHeaderValue) + header.name));
    }
    has_accept = has_accept || ascii_iequals(header.name, "accept");
    has_content_length = has_content_length || ascii_iequals(header.name, "content-length");
    has_content_type = has_content_type || ascii_iequals(header.name, "content-type");
    has_expect = has_expect || ascii_iequals(header.name, "expect");
  }
  // These methods count as sending a body even when it is empty, so an empty POST carries
  // "content-length: 0" unless the request brings its own.
  const bool sends_body = !request.body.empty() || request.method == "POST" ||
                          request.method == "PUT" || request.method == "PATCH";
  std::vector<std::string> lines;
  if (!has_accept) lines.emplace_back("accept: */*");
  for (const auto& header : request.headers) {
    // libcurl reads "Name:" as "remove this header"; "Name;" sends it empty.
    lines.push_back(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  if (sends_body && !has_content_length) {
    lines.push_back("content-length: " + std::to_string(request.body.size()));
  }
  if (!has_expect) lines.emplace_back("Expect:");  // no 100-continue round trip for large bodies
  if (sends_body && !has_content_type) lines.emplace_back("Content-Type:");  // no form default
  for (const auto& line : lines) {
    // The append copies the line and returns the head of the list, or null with the old list
    // unchanged. The old pointer is let go only after success; a reset without the release would
    // free the nodes that grown still points to.
    curl_slist* grown = curl_slist_append(ex->header_list.get(), line.c_str());
    if (grown == nullptr)
      return std::unexpected(
          HttpError{HttpErrorKind::transport, std::string(messages::kCurlHandleFailed)});
    ex->header_list.release();
    ex->header_list.reset(grown);
  }

  ex->easy.reset(curl_easy_init());
  ex->multi.reset(curl_multi_init());
  if (!ex->easy || !ex->multi) {
    return std::unexpected(
        HttpError{HttpErrorKind::transport, std::string(messages::kCurlHandleFailed)});
  }
  CURL* easy = ex->easy.get();
  // CURLOPT_POSTFIELDS keeps only the pointer, and a server may answer before the whole body is
  // sent, so the exchange holds its own copy in case the caller's request is gone by then.
  ex->request_body = request.body;

  // A time-out of 0 would mean "none" to libcurl.
  auto to_ms = [](std::chrono::milliseconds d) {
    return static_cast<long>(std::max<std::int64_t>(d.count(), 1));
  };

  CURLcode set = CURLE_OK;
  // Keeps the first failing code, so a single check after the last option is enough.
  auto option = [&set](CURLcode code) {
    if (set == CURLE_OK) set = code;
  };
  option(curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, ex->error_buffer));
  option(curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str()));
  option(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
  option(curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
  // Redirects are not followed; a 3xx answer goes back to the caller like any other response.
  option(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L));
  option(curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  option(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
  option(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L));
  option(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L));
  // A proxy's "200" answer to CONNECT would otherwise reach on_header and look like a final head,
  // ending the wait before the real server has answered.
  option(curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
#if LIBCURL_VERSION_NUM >= 0x075700
  // Abandoning an exchange (cancellation) must not wait for a name lookup that
  // is still running in libcurl's resolver thread.
  option(curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L));
#endif
  if (options_.connect_timeout) {
    option(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, to_ms(*options_.connect_timeout)));
  }
  if (options_.total_timeout) {
    option(curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, to_ms(*options_.total_timeout)));
  }
  option(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, ex->header_list.get()));
  option(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HttpResponse::Exchange::on_header));
  option(curl_easy_setopt(easy, CURLOPT_HEADERDATA, ex.get()));
  option(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpResponse::Exchange::on_body));
  option(curl_easy_setopt(easy, CURLOPT_WRITEDATA, ex.get()));
  if (request.method == "GET" && !sends_body) {
    option(curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L));
  } else if (request.method == "HEAD" && !sends_body) {
    option(curl_easy_setopt(easy, CURLOPT_NOBODY, 1L));
  } else {
    if (sends_body) {
      option(curl_easy_setopt(easy, CURLOPT_POSTFIELDS, ex->request_body.data()));
      option(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                              static_cast<curl_off_t>(ex->request_body.size())));
    }
    // With a body set libcurl sends POST by itself, so other methods need their name put over it.
    // A GET with a body comes this way too, because CURLOPT_HTTPGET would switch the body off; a
    // DELETE without one gets just its name.
    if (request.method != "POST") {
      option(curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
    }
  }
  if (set != CURLE_OK) return std::unexpected(ex->error_of(set));

  if (curl_multi_add_handle(ex->multi.get(), easy) != CURLM_OK) {
    return std::unexpected(
        HttpError{HttpErrorKind::transport, std::string(messages::kCurlHandleFailed)});
  }
  // Set only after the add has succeeded, because the destructor takes the handle out of the multi
  // handle when this holds.
  ex->attached = true;

  auto interrupted = ex->drive(stop, [&ex] { return ex->head_done; });
  if (interrupted) return std::unexpected(std::move(*interrupted));
  // drive also returns without an error when the transfer ended before a head was complete. If the
  // head did arrive and the body failed in the same round, the response is still returned and
  // next_chunk reports the failure.
  if (!ex->head_done) {
    if (ex->result != CURLE_OK) return std::unexpected(ex->error_of(ex->result));
    return std::unexpected(
        HttpError{HttpErrorKind::transport, std::string(messages::kNoResponseHead)});
  }
  long code = 0;
  // The status libcurl parsed itself takes precedence; the one read by on_header stays when
  // libcurl has none to give.
  if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code > 0) {
    ex->status = static_cast<int>(code);
  }
  return HttpResponse(std::move(ex));
}

}  // namespace kivo::support
