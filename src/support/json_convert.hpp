#pragma once
// Walks over parsed JSON values without recursion. nlohmann's own copy,
// conversion between its value kinds, comparison and writing all recurse once
// per level of nesting, so a value from outside (a page's argument, a cloud
// reply) that nests deeply enough would exhaust the thread's stack in them.
// Readers of such values use these instead, or refuse the value first by its
// depth.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace kivo::support {

// The same value as the other JSON kind (sorted keys <-> insertion order);
// numbers keep their integer, unsigned or floating kind.
template <typename To, typename From>
To convert_json(const From& source) {
  To result;
  std::vector<std::pair<const From*, To*>> pending{{&source, &result}};
  while (!pending.empty()) {
    const auto [from, to] = pending.back();
    pending.pop_back();
    switch (from->type()) {
      case nlohmann::json::value_t::array: {
        *to = To::array();
        auto& items = to->template get_ref<typename To::array_t&>();
        items.resize(from->size());
        for (std::size_t i = 0; i < items.size(); ++i) pending.emplace_back(&(*from)[i], &items[i]);
        break;
      }
      case nlohmann::json::value_t::object: {
        *to = To::object();
        auto& members = to->template get_ref<typename To::object_t&>();
        // An insertion-ordered object is a vector: reserved, its slots stay put
        // while the rest of the members are added.
        if constexpr (requires { members.reserve(std::size_t{0}); }) members.reserve(from->size());
        for (const auto& [key, member] : from->items()) {
          pending.emplace_back(&member, &(*to)[key]);
        }
        break;
      }
      case nlohmann::json::value_t::string:
        *to = from->template get_ref<const std::string&>();
        break;
      case nlohmann::json::value_t::boolean:
        *to = from->template get<bool>();
        break;
      case nlohmann::json::value_t::number_integer:
        *to = from->template get<std::int64_t>();
        break;
      case nlohmann::json::value_t::number_unsigned:
        *to = from->template get<std::uint64_t>();
        break;
      case nlohmann::json::value_t::number_float:
        *to = from->template get<double>();
        break;
      default:  // null; binary and discarded values never come from JSON text
        *to = nullptr;
        break;
    }
  }
  return result;
}

// Whether arrays and objects nest more than `limit` levels deep ("[]" is one
// level, "[[]]" two, a scalar none). Stops looking as soon as the answer is known.
template <typename Json>
bool nests_deeper_than(const Json& value, std::size_t limit) {
  std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    const auto [current, depth] = pending.back();
    pending.pop_back();
    if (!current->is_structured()) continue;
    if (depth + 1 > limit) return true;
    for (const auto& member : *current) pending.emplace_back(&member, depth + 1);
  }
  return false;
}

}  // namespace kivo::support
