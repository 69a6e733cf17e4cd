#include "support/json_write.hpp"

namespace kivo::support {

namespace {

// nlohmann's dump without indentation is compact, and with ensure_ascii off it
// escapes exactly '"', '\\' and U+0000–U+001F (lower-case \u00xx), which is
// the escaping the program promises. `replace` keeps writing from ever throwing.
template <typename Json>
std::string dump_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string write_json(const nlohmann::json& value) { return dump_compact(value); }

std::string write_json(const nlohmann::ordered_json& value) { return dump_compact(value); }

void append_json(std::string& out, const nlohmann::json& value) { out += dump_compact(value); }

void append_json(std::string& out, const nlohmann::ordered_json& value) {
  out += dump_compact(value);
}

}  // namespace kivo::support
