#pragma once
// The support library's own failure descriptions. They are English, like the
// libcurl texts they sit beside, and reach users only behind a caller's
// Chinese prefix.

#include <string_view>

namespace kivo::support::messages {

inline constexpr std::string_view kCurlInitFailed = "libcurl could not be initialised: ";
inline constexpr std::string_view kCurlWithoutTls = "libcurl was built without TLS support";
inline constexpr std::string_view kCurlHandleFailed = "libcurl could not create a handle";
inline constexpr std::string_view kUnsupportedScheme = "only http:// and https:// URLs are allowed";
inline constexpr std::string_view kInvalidMethod = "invalid HTTP method";
inline constexpr std::string_view kInvalidHeaderName = "invalid HTTP header name: ";
inline constexpr std::string_view kInvalidHeaderValue =
    "HTTP header value holds a control character: ";
inline constexpr std::string_view kCancelled = "the HTTP exchange was cancelled";
inline constexpr std::string_view kBodyTooLarge =
    "the HTTP reply's body is longer than its reader allows";
inline constexpr std::string_view kNoResponseHead = "the server sent no HTTP response head";

}  // namespace kivo::support::messages
