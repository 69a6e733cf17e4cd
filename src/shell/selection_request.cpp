/*
 * Reads the page's JSON argument into a SelectionRequest or returns a text saying what did not
 * fit. An object is read by key and an array by position, and both forms walk the same field
 * tables, so index i means the same field in either. Reading stops at the first problem. The range
 * of the numbers is not checked here.
 */
#include "shell/selection_request.hpp"

#include <array>
#include <string_view>

#include "shell/messages.hpp"
#include "support/fill_message.hpp"

namespace kivo::shell {
namespace {

constexpr std::size_t kFieldCount = 6;
constexpr std::array<std::string_view, kFieldCount> kKeys{
    "x", "y", "width", "height", "viewportWidth", "viewportHeight"};
// Parallel to kKeys: entry i receives the value of key i, so the two tables must keep the same
// order.
constexpr std::array<double SelectionRequest::*, kFieldCount> kMembers{
    &SelectionRequest::x,
    &SelectionRequest::y,
    &SelectionRequest::width,
    &SelectionRequest::height,
    &SelectionRequest::viewport_width,
    &SelectionRequest::viewport_height};

// How a JSON value is named in a type failure.
std::string describe(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::null:
      return "null";
    case nlohmann::ordered_json::value_t::boolean:
      return "boolean `" + value.dump() + "`";
    // dump() writes the string as JSON, so the quotes are already part of it.
    case nlohmann::ordered_json::value_t::string:
      return "string " + value.dump();
    case nlohmann::ordered_json::value_t::array:
      return "sequence";
    case nlohmann::ordered_json::value_t::object:
      return "map";
    // Integers and floating-point values both end here. That happens when the whole argument is a
    // bare number, since the field checks describe a value only after is_number() has failed.
    default:
      return "number";
  }
}

}  // namespace

std::expected<SelectionRequest, std::string> read_selection_request(
    const nlohmann::ordered_json& value,
    const std::function<bool(std::string_view key)>& repeated) {
  SelectionRequest request;
  if (value.is_object()) {
    for (std::size_t i = 0; i < kFieldCount; ++i) {
      // Asked before the lookup, because the parsed object no longer shows a repetition. Without a
      // callback the check is skipped.
      if (repeated && repeated(kKeys[i])) {
        return std::unexpected(support::fill_message(kDuplicateField, kKeys[i]));
      }
      const auto it = value.find(kKeys[i]);
      if (it == value.end()) return std::unexpected(support::fill_message(kMissingField, kKeys[i]));
      if (!it->is_number()) {
        return std::unexpected(support::fill_message(kInvalidTypeExpectedNumber, describe(*it)));
      }
      request.*kMembers[i] = it->get<double>();
    }
    return request;
  }
  if (value.is_array()) {
    const std::string length = std::to_string(value.size());
    // The length is judged before the elements, so five strings are reported as too short, not as
    // a wrong type.
    if (value.size() < kFieldCount) {
      return std::unexpected(support::fill_message(kInvalidLengthTooShort, length));
    }
    if (value.size() > kFieldCount) {
      return std::unexpected(support::fill_message(kInvalidLengthTooLong, length));
    }
    for (std::size_t i = 0; i < kFieldCount; ++i) {
      if (!value[i].is_number()) {
        return std::unexpected(
            support::fill_message(kInvalidTypeExpectedNumber, describe(value[i])));
      }
      request.*kMembers[i] = value[i].get<double>();
    }
    return request;
  }
  return std::unexpected(support::fill_message(kInvalidTypeExpectedSelection, describe(value)));
}

}  // namespace kivo::shell
