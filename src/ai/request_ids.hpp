#pragma once
// The ids the pages make for AI requests and conversations: accepted with 1
// to 200 bytes after trimming, and used trimmed from then on.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::ai {

inline constexpr std::size_t kMaxIdBytes = 200;

// The trimmed id, or none when it is empty or longer than 200 bytes.
std::optional<std::string> checked_id(std::string_view raw);

// "请求标识无效。" and "会话标识无效。".
std::string request_id_invalid_message();
std::string conversation_id_invalid_message();

// The most a serialised request body may be, in bytes (the upload bound).
inline constexpr std::size_t kMaxRequestBodyBytes = 1'850'000;

}  // namespace kivo::ai
