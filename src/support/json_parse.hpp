#pragma once
// Strict reading of one whole JSON text. Only space, tab, line feed and carriage
// return may stand around the value; a byte-order mark, a NUL byte, comments,
// trailing commas or anything after the value fail. Strings must be valid UTF-8
// without raw control characters or lone surrogate escapes.
//
// Numbers keep apart integers and the rest: a number token written as digits
// alone (optionally with a minus sign) becomes a JSON integer, anything with a
// fraction or an exponent, or outside the 64-bit ranges, a floating value. The
// token "-0" becomes the floating value -0.0, so integer readers refuse it.
//
// A failure's description is this program's own wording, for diagnostics and
// for the few callers that pass it on; callers that face users replace it with
// a fixed text of their own.

#include <cstddef>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo::support {

// Why a JSON text or value could not be read.
struct JsonError {
  std::string description;
};

// Parses one whole JSON text into a generic value; a repeated key keeps its last value.
std::expected<nlohmann::json, JsonError> parse_json(std::string_view text);

// A reader's result with its failure replaced by the caller's fixed text, the
// usual way to report it: `with_fixed_error(parse_record<T>(body), kUnreadableReply)`.
template <typename T>
std::expected<T, std::string> with_fixed_error(std::expected<T, JsonError>&& result,
                                               std::string_view fixed_text) {
  if (!result) return std::unexpected(std::string(fixed_text));
  return std::move(*result);
}

// A parsed JSON text that also remembers which keys were repeated inside which
// object, so record readers can refuse a repeated known key (the generic value
// itself keeps the last occurrence). Read-only once built.
class JsonDocument {
 public:
  // Movable only: a copy would hold new objects that the repeated-key record
  // does not know.
  JsonDocument(JsonDocument&&) noexcept = default;
  JsonDocument& operator=(JsonDocument&&) noexcept = default;
  JsonDocument(const JsonDocument&) = delete;
  JsonDocument& operator=(const JsonDocument&) = delete;

  const nlohmann::json& value() const { return value_; }

  // Whether `key` occurred more than once in `object`, an object inside value().
  bool is_repeated(const nlohmann::json& object, std::string_view key) const;

  // Whether any key was repeated anywhere in the text.
  bool has_repeated_keys() const { return !repeated_.empty(); }

 private:
  friend class JsonDocumentBuilder;
  JsonDocument() = default;
  nlohmann::json value_;
  // Address of an object's map → its repeated keys. The maps live on the heap and keep their
  // address when their json moves; values replaced by a repeated key are parked
  // in replaced_ so no address is reused while the document lives.
  std::map<const void*, std::set<std::string, std::less<>>> repeated_;
  std::vector<nlohmann::json> replaced_;
};

// Parses one whole JSON text like parse_json, keeping the repeated-key record.
std::expected<JsonDocument, JsonError> parse_json_document(std::string_view text);

}  // namespace kivo::support
