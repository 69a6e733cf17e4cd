#include "support/json_parse.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace kivo::support {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The SAX pass reports integer tokens by value only, so "-0" and "0" arrive
// alike. This scan finds the number tokens in text order; only the positions
// (in that order) of the tokens spelled "-0" are kept. It is exact for valid
// JSON, and invalid JSON fails the parse anyway.
std::vector<std::size_t> find_minus_zero_numbers(std::string_view text) {
  std::vector<std::size_t> found;
  std::size_t number_index = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      const std::size_t start = i;
      while (i + 1 < text.size()) {
        const char n = text[i + 1];
        if ((n >= '0' && n <= '9') || n == '-' || n == '+' || n == '.' || n == 'e' || n == 'E') {
          ++i;
        } else {
          break;
        }
      }
      if (text.substr(start, i + 1 - start) == "-0") found.push_back(number_index);
      ++number_index;
    }
  }
  return found;
}

}  // namespace

// Builds the generic value from nlohmann's SAX events (the parser itself is not
// recursive, and neither is this), noting repeated keys when asked to.
class JsonDocumentBuilder {
 public:
  JsonDocumentBuilder(JsonDocument& document, bool track_repeated,
                      std::vector<std::size_t> minus_zero_numbers)
      : document_(document),
        track_repeated_(track_repeated),
        minus_zero_numbers_(std::move(minus_zero_numbers)) {}

  bool null() { return put(Json(nullptr)) != nullptr; }
  bool boolean(bool value) { return put(Json(value)) != nullptr; }
  bool number_integer(Json::number_integer_t value) {
    // "-0" is kept as a floating -0.0: it is not an integer an integer field may take.
    if (next_number_is_minus_zero()) return put(Json(-0.0)) != nullptr;
    return put(Json(value)) != nullptr;
  }
  bool number_unsigned(Json::number_unsigned_t value) {
    next_number_is_minus_zero();
    return put(Json(value)) != nullptr;
  }
  bool number_float(Json::number_float_t value, const Json::string_t& /*raw*/) {
    next_number_is_minus_zero();
    return put(Json(value)) != nullptr;
  }
  bool string(Json::string_t& value) { return put(Json(std::move(value))) != nullptr; }
  bool binary(Json::binary_t& /*value*/) { return false; }  // never produced by JSON text

  bool start_object(std::size_t /*size*/) { return open(Json::object()); }
  bool end_object() { return close(); }
  bool start_array(std::size_t /*size*/) { return open(Json::array()); }
  bool end_array() { return close(); }

  bool key(Json::string_t& key) {
    auto& members = containers_.back()->get_ref<Json::object_t&>();
    const auto it = members.find(key);
    if (it == members.end()) {
      member_slot_ = &members.emplace(std::move(key), nullptr).first->second;
      return true;
    }
    // A repeated key: the generic value keeps the last occurrence.
    if (track_repeated_) {
      document_.repeated_[&members].insert(key);
      document_.replaced_.push_back(std::move(it->second));
    }
    it->second = nullptr;
    member_slot_ = &it->second;
    return true;
  }

  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& /*error*/) {
    error_position_ = position;
    return false;
  }

  // Parses the whole text; see json_parse.hpp for the rules.
  static std::expected<JsonDocument, JsonError> run(std::string_view text, bool track_repeated) {
    if (text.starts_with(kByteOrderMark)) {
      return std::unexpected(JsonError{"malformed JSON text: byte-order mark"});
    }
    // nlohmann's lexer takes a NUL byte for the end of the input, which would let
    // "{}\0anything" through. A NUL is never valid JSON, in strings or outside.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
      return std::unexpected(JsonError{"malformed JSON text at byte " + std::to_string(nul)});
    }
    JsonDocument document;
    JsonDocumentBuilder builder(document, track_repeated, find_minus_zero_numbers(text));
    // strict: nothing but white space may follow the value. The parser skips only
    // space, tab, line feed and carriage return, and refuses comments.
    const bool ok = Json::sax_parse(text.data(), text.data() + text.size(), &builder,
                                    Json::input_format_t::json, /*strict=*/true,
                                    /*ignore_comments=*/false);
    if (!ok) {
      return std::unexpected(
          JsonError{"malformed JSON text at byte " + std::to_string(builder.error_position_)});
    }
    return document;
  }

  static nlohmann::json take_value(JsonDocument&& document) { return std::move(document.value_); }

 private:
  bool next_number_is_minus_zero() {
    const std::size_t index = number_index_++;
    if (next_minus_zero_ < minus_zero_numbers_.size() &&
        minus_zero_numbers_[next_minus_zero_] == index) {
      ++next_minus_zero_;
      return true;
    }
    return false;
  }

  // Places a finished value where the current container expects it.
  Json* put(Json&& value) {
    if (containers_.empty()) {
      document_.value_ = std::move(value);
      return &document_.value_;
    }
    Json& top = *containers_.back();
    if (top.is_array()) {
      auto& items = top.get_ref<Json::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    *member_slot_ = std::move(value);
    return member_slot_;
  }

  // An open container's element cannot move while it is open: its parent gets
  // no new element before it closes.
  bool open(Json&& container) {
    Json* slot = put(std::move(container));
    containers_.push_back(slot);
    return true;
  }

  bool close() {
    containers_.pop_back();
    return true;
  }

  JsonDocument& document_;
  bool track_repeated_;
  std::vector<std::size_t> minus_zero_numbers_;
  std::size_t next_minus_zero_ = 0;
  std::size_t number_index_ = 0;
  std::vector<Json*> containers_;
  Json* member_slot_ = nullptr;
  std::size_t error_position_ = 0;
};

bool JsonDocument::is_repeated(const nlohmann::json& object, std::string_view key) const {
  if (repeated_.empty() || !object.is_object()) return false;
  const auto it = repeated_.find(&object.get_ref<const nlohmann::json::object_t&>());
  return it != repeated_.end() && it->second.find(key) != it->second.end();
}

std::expected<nlohmann::json, JsonError> parse_json(std::string_view text) {
  auto document = JsonDocumentBuilder::run(text, /*track_repeated=*/false);
  if (!document) return std::unexpected(std::move(document.error()));
  return JsonDocumentBuilder::take_value(std::move(*document));
}

std::expected<JsonDocument, JsonError> parse_json_document(std::string_view text) {
  return JsonDocumentBuilder::run(text, /*track_repeated=*/true);
}

}  // namespace kivo::support
