/*
 * Turns the chain of Path links that record readers keep on the stack into an error's location
 * text or a list of steps for RepeatedKeyCheck, and builds the failures those readers return.
 */
#include "support/json_record.hpp"

#include <vector>

namespace kivo::support::json_detail {

namespace {

// "user.email", "messages[1].role"; empty at the top.
std::string spell_path(const Path* path) {
  // The links run from the innermost step outwards, so they are gathered first and spelled in
  // reverse.
  std::vector<const Path*> steps;
  for (const Path* p = path; p != nullptr; p = p->parent) steps.push_back(p);
  std::string out;
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    const Path& step = **it;
    if (step.is_index) {
      out += '[';
      out += std::to_string(step.index);
      out += ']';
    } else {
      if (!out.empty()) out += '.';
      out += step.key;
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> json_location(const Path* path) {
  std::vector<std::string> at;
  for (const Path* p = path; p != nullptr; p = p->parent) {
    // A field read from the array form carries both key and index; the index is taken because the
    // text holds an array there, whereas spell_path shows the key.
    at.push_back(p->is_index || p->by_position ? std::to_string(p->index) : std::string(p->key));
  }
  return {at.rbegin(), at.rend()};
}

std::string_view kind_name(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer";
    // The token "-0" is parsed as a floating value, so an integer field refuses it as "number".
    case nlohmann::json::value_t::number_float:
      return "number";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

std::unexpected<JsonError> fail(std::string_view what, const Path* path) {
  std::string description(what);
  const std::string where = spell_path(path);
  if (!where.empty()) {
    description += " at `";
    description += where;
    description += '`';
  }
  return std::unexpected(JsonError{std::move(description)});
}

// A null for a string field `role` gives "invalid type: null, expected a string at `role`".
std::unexpected<JsonError> wrong_kind(const nlohmann::json& value, std::string_view expected,
                                      const Path* path) {
  std::string what = "invalid type: ";
  what += kind_name(value);
  what += ", expected ";
  what += expected;
  return fail(what, path);
}

}  // namespace kivo::support::json_detail
