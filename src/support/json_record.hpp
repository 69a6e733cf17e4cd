#pragma once
// Declarative JSON forms for the program's records.
//
// A record is a plain struct that names its fields once, in declared order, with
// a json_fields() function found by argument-dependent lookup:
//
//   struct TokenPair {
//     std::string access_token;
//     std::string refresh_token;
//     std::int64_t expires_in = 0;
//   };
//   constexpr auto json_fields(std::type_identity<TokenPair>) {
//     using namespace kivo::support;
//     return std::tuple{required_field("accessToken", &TokenPair::access_token),
//                       required_field("refreshToken", &TokenPair::refresh_token),
//                       required_field("expiresIn", &TokenPair::expires_in)};
//   }
//
//   auto pair = kivo::support::parse_record<TokenPair>(body);   // from text
//   auto turn = kivo::support::read_record<AiChatTurn>(value);  // from a parsed value
//   std::string text = kivo::support::write_record(pair.value());
//
// Reading accepts the object form (members in any order, unknown keys skipped
// whatever their value, a missing required key fails, and, when reading text, a
// known key that occurs twice fails) or the array form (the values in field
// order). Presence decides what an absent key means:
//
//   required_field   object: must be present.            array: its place must be filled.
//   optional_field   object: absent keeps the default.   array: its place must be filled.
//   defaulted_field  object: absent keeps the default.   array: may be left off at the end.
//
// "The default" is the member's value in a value-initialised record (its default
// member initialiser). Null is accepted only by std::optional members (it reads
// as none) and by nlohmann::json members; everywhere else null is a wrong kind.
//
// Member types: std::string (a JSON string), bool, signed and unsigned integers
// (a JSON number written as digits alone, within the type's range; no fraction,
// no exponent, not "-0"; unsigned ones take no minus sign), double (any number),
// std::optional<T>, std::vector<T> (a JSON array; every element must read),
// nlohmann::json (any value, copied), and other records (either form).
//
// Writing (record_to_json, write_record) gives an object with every key in field
// order; a none std::optional is written as null.
//
// Failures carry a short description naming the key and where it sits, e.g.
// "missing field `role` at `messages[1]`". Callers that face users replace it
// with their own fixed text.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/json_convert.hpp"
#include "support/json_parse.hpp"
#include "support/json_write.hpp"

namespace kivo::support {

// What an absent key (object form) or a missing place (array form) means for a field.
enum class Presence { required, optional, defaulted };

// One field of a record: its JSON key, the member it fills, and its presence.
template <typename Record, typename Member>
struct JsonField {
  std::string_view key;
  Member Record::*member;
  Presence presence;
};

// A field whose key must be present (object form) and whose place must be filled (array form).
template <typename Record, typename Member>
constexpr JsonField<Record, Member> required_field(std::string_view key, Member Record::*member) {
  return {key, member, Presence::required};
}

// A field whose absent key keeps the default; in the array form its place must still be filled.
template <typename Record, typename Member>
constexpr JsonField<Record, Member> optional_field(std::string_view key, Member Record::*member) {
  return {key, member, Presence::optional};
}

// A field whose absent key keeps the default; the array form may also leave it off at the end.
template <typename Record, typename Member>
constexpr JsonField<Record, Member> defaulted_field(std::string_view key, Member Record::*member) {
  return {key, member, Presence::defaulted};
}

// Whether the text a value was parsed from held `key` more than once in the
// object at `at`: the keys and array indices that lead there from the value
// read (none for the value itself), unescaped, as JSON has them.
using RepeatedKeyCheck =
    std::function<bool(const std::vector<std::string>& at, std::string_view key)>;

// A type whose fields are described by json_fields(std::type_identity<T>), found by ADL.
template <typename T>
concept JsonRecord = requires {
  json_fields(std::type_identity<T>{});
};

namespace json_detail {

// Where a value sits, kept on the stack while reading and spelled out only on failure.
// A field of a record in the array form is named by its key and sits at `index`.
struct Path {
  const Path* parent = nullptr;
  std::string_view key;
  std::size_t index = 0;
  bool is_index = false;
  bool by_position = false;
};

// The keys and indices from the top to `path`, as RepeatedKeyCheck takes them.
std::vector<std::string> json_location(const Path* path);

struct Context {
  const JsonDocument* document = nullptr;      // set when reading text: repeated keys are known
  const RepeatedKeyCheck* repeated = nullptr;  // set when the caller knows them by place
};

using Status = std::expected<void, JsonError>;

// "null", "boolean", "integer", "number", "string", "array", "object".
std::string_view kind_name(const nlohmann::json& value);
// The failure `what`, with " at `a.b[2]`" added when path is not the top.
std::unexpected<JsonError> fail(std::string_view what, const Path* path);
std::unexpected<JsonError> wrong_kind(const nlohmann::json& value, std::string_view expected,
                                      const Path* path);

template <typename T>
struct Traits;

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <>
struct Traits<std::string> {
  static Status read(const nlohmann::json& v, std::string& out, const Context&, const Path* path) {
    if (!v.is_string()) return wrong_kind(v, "a string", path);
    out = v.get_ref<const std::string&>();
    return {};
  }
  static nlohmann::ordered_json write(const std::string& value) { return value; }
};

template <>
struct Traits<bool> {
  static Status read(const nlohmann::json& v, bool& out, const Context&, const Path* path) {
    if (!v.is_boolean()) return wrong_kind(v, "a boolean", path);
    out = v.get<bool>();
    return {};
  }
  static nlohmann::ordered_json write(bool value) { return value; }
};

template <typename T>
requires std::signed_integral<T>
struct Traits<T> {
  static Status read(const nlohmann::json& v, T& out, const Context&, const Path* path) {
    if (v.is_number_unsigned()) {
      const auto value = v.get<std::uint64_t>();
      if (value > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return fail("integer out of range", path);
      }
      out = static_cast<T>(value);
      return {};
    }
    if (v.is_number_integer()) {
      const auto value = v.get<std::int64_t>();
      if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max()) {
        return fail("integer out of range", path);
      }
      out = static_cast<T>(value);
      return {};
    }
    return wrong_kind(v, "an integer", path);
  }
  static nlohmann::ordered_json write(T value) { return value; }
};

template <typename T>
requires std::unsigned_integral<T> &&(!std::same_as<T, bool>)struct Traits<T> {
  static Status read(const nlohmann::json& v, T& out, const Context&, const Path* path) {
    if (v.is_number_unsigned()) {
      const auto value = v.get<std::uint64_t>();
      if (value > std::numeric_limits<T>::max()) return fail("integer out of range", path);
      out = static_cast<T>(value);
      return {};
    }
    if (v.is_number_integer()) {
      const auto value = v.get<std::int64_t>();
      if (value < 0)
        return fail("invalid value: negative integer, expected an unsigned integer", path);
      if (static_cast<std::uint64_t>(value) > std::numeric_limits<T>::max()) {
        return fail("integer out of range", path);
      }
      out = static_cast<T>(value);
      return {};
    }
    return wrong_kind(v, "an unsigned integer", path);
  }
  static nlohmann::ordered_json write(T value) { return value; }
};

template <>
struct Traits<double> {
  static Status read(const nlohmann::json& v, double& out, const Context&, const Path* path) {
    if (!v.is_number()) return wrong_kind(v, "a number", path);
    out = v.get<double>();
    return {};
  }
  static nlohmann::ordered_json write(double value) { return value; }
};

// Copied without recursion: the value comes from outside and may nest deeply.
template <>
struct Traits<nlohmann::json> {
  static Status read(const nlohmann::json& v, nlohmann::json& out, const Context&, const Path*) {
    out = convert_json<nlohmann::json>(v);
    return {};
  }
  static nlohmann::ordered_json write(const nlohmann::json& value) {
    return convert_json<nlohmann::ordered_json>(value);
  }
};

template <typename T>
struct Traits<std::optional<T>> {
  static Status read(const nlohmann::json& v, std::optional<T>& out, const Context& ctx,
                     const Path* path) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    T inner{};
    if (auto status = Traits<T>::read(v, inner, ctx, path); !status) return status;
    out = std::move(inner);
    return {};
  }
  static nlohmann::ordered_json write(const std::optional<T>& value) {
    if (!value) return nullptr;
    return Traits<T>::write(*value);
  }
};

template <typename T>
struct Traits<std::vector<T>> {
  static Status read(const nlohmann::json& v, std::vector<T>& out, const Context& ctx,
                     const Path* path) {
    if (!v.is_array()) return wrong_kind(v, "an array", path);
    std::vector<T> items;
    items.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      const Path here{path, {}, i, true};
      T item{};
      if (auto status = Traits<T>::read(v[i], item, ctx, &here); !status) return status;
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return {};
  }
  static nlohmann::ordered_json write(const std::vector<T>& value) {
    auto array = nlohmann::ordered_json::array();
    for (const auto& item : value) array.push_back(Traits<T>::write(item));
    return array;
  }
};

template <JsonRecord R>
struct Traits<R> {
  static constexpr auto fields() { return json_fields(std::type_identity<R>{}); }
  static constexpr std::size_t kFieldCount = std::tuple_size_v<decltype(fields())>;

  // The array form may leave off only trailing defaulted fields.
  static std::size_t min_array_length() {
    std::size_t min = 0;
    std::size_t i = 0;
    std::apply(
        [&](const auto&... field) {
          ((++i, min = field.presence == Presence::defaulted ? min : i), ...);
        },
        fields());
    return min;
  }

  static Status read(const nlohmann::json& v, R& out, const Context& ctx, const Path* path) {
    if (v.is_object()) return read_object(v, out, ctx, path);
    if (v.is_array()) return read_array(v, out, ctx, path);
    return wrong_kind(v, "an object or an array", path);
  }

  static Status read_object(const nlohmann::json& v, R& out, const Context& ctx, const Path* path) {
    Status status;
    const std::vector<std::string> at =
        ctx.repeated ? json_location(path) : std::vector<std::string>{};
    auto read_field = [&](const auto& field) {
      using Member = std::remove_cvref_t<decltype(out.*(field.member))>;
      const Path here{path, field.key, 0, false};
      if ((ctx.document != nullptr && ctx.document->is_repeated(v, field.key)) ||
          (ctx.repeated != nullptr && (*ctx.repeated)(at, field.key))) {
        status = fail("duplicate field `" + std::string(field.key) + "`", path);
        return false;
      }
      const auto it = v.find(field.key);
      if (it == v.end()) {
        if (field.presence == Presence::required) {
          status = fail("missing field `" + std::string(field.key) + "`", path);
          return false;
        }
        return true;
      }
      status = Traits<Member>::read(*it, out.*(field.member), ctx, &here);
      return status.has_value();
    };
    std::apply([&](const auto&... field) { (read_field(field) && ...); }, fields());
    return status;
  }

  static Status read_array(const nlohmann::json& v, R& out, const Context& ctx, const Path* path) {
    const std::size_t min = min_array_length();
    if (v.size() < min || v.size() > kFieldCount) {
      std::string what = "invalid length " + std::to_string(v.size()) + ", expected ";
      what += min == kFieldCount ? std::to_string(min)
                                 : std::to_string(min) + " to " + std::to_string(kFieldCount);
      what += kFieldCount == 1 ? " element" : " elements";
      return fail(what, path);
    }
    Status status;
    std::size_t i = 0;
    auto read_field = [&](const auto& field) {
      using Member = std::remove_cvref_t<decltype(out.*(field.member))>;
      if (i >= v.size()) return false;  // trailing defaulted fields keep their default
      const Path here{path, field.key, i, false, true};
      status = Traits<Member>::read(v[i++], out.*(field.member), ctx, &here);
      return status.has_value();
    };
    std::apply([&](const auto&... field) { (read_field(field) && ...); }, fields());
    return status;
  }

  static nlohmann::ordered_json write(const R& value) {
    auto object = nlohmann::ordered_json::object();
    std::apply(
        [&](const auto&... field) {
          ((object[std::string(field.key)] =
                Traits<std::remove_cvref_t<decltype(value.*(field.member))>>::write(
                    value.*(field.member))),
           ...);
        },
        fields());
    return object;
  }
};

template <typename T>
std::expected<T, JsonError> read_top(const nlohmann::json& value, const Context& ctx) {
  T out{};
  if (auto status = Traits<T>::read(value, out, ctx, nullptr); !status) {
    return std::unexpected(std::move(status.error()));
  }
  return out;
}

}  // namespace json_detail

// Reads a record (or any supported member type) from a parsed generic value.
// The value holds each key once, so repeated keys cannot be seen here.
template <typename T>
std::expected<T, JsonError> read_record(const nlohmann::json& value) {
  return json_detail::read_top<T>(value, json_detail::Context{nullptr});
}

// Reads a record from an insertion-ordered value (a page's argument). Only the
// members the record names are converted, without recursion, before reading;
// the others are never walked, however deep they nest. The value holds each
// key once; `repeated`, when given, tells which keys its text held twice, and
// a known key among them fails wherever it stands.
template <JsonRecord T>
std::expected<T, JsonError> read_record(const nlohmann::ordered_json& value,
                                        const RepeatedKeyCheck& repeated = {}) {
  const json_detail::Context ctx{nullptr, repeated ? &repeated : nullptr};
  if (!value.is_object()) {
    return json_detail::read_top<T>(convert_json<nlohmann::json>(value), ctx);
  }
  nlohmann::json named = nlohmann::json::object();
  std::apply(
      [&](const auto&... field) {
        const auto take = [&](std::string_view key) {
          const std::string name(key);
          if (const auto it = value.find(name); it != value.end()) {
            named[name] = convert_json<nlohmann::json>(*it);
          }
        };
        (take(field.key), ...);
      },
      json_fields(std::type_identity<T>{}));
  return json_detail::read_top<T>(named, ctx);
}

// Reads a record from a parsed document; a known key repeated in the text fails.
template <typename T>
std::expected<T, JsonError> read_record(const JsonDocument& document) {
  return json_detail::read_top<T>(document.value(), json_detail::Context{&document});
}

// Parses one whole JSON text strictly (see json_parse.hpp) and reads a record
// from it; a known key repeated in the text fails.
template <typename T>
std::expected<T, JsonError> parse_record(std::string_view text) {
  auto document = parse_json_document(text);
  if (!document) return std::unexpected(std::move(document.error()));
  return read_record<T>(*document);
}

// The record (or list of records, ...) as an ordered JSON value, keys in field order.
template <typename T>
nlohmann::ordered_json record_to_json(const T& value) {
  return json_detail::Traits<T>::write(value);
}

// The record's compact JSON text.
template <typename T>
std::string write_record(const T& value) {
  return write_json(record_to_json(value));
}

// Appends the record's compact JSON text to out.
template <typename T>
void append_record(std::string& out, const T& value) {
  append_json(out, record_to_json(value));
}

}  // namespace kivo::support
