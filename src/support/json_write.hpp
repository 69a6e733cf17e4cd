#pragma once
// Compact JSON writing: no white space between tokens; strings escape only the
// quotation mark, the backslash and the control characters U+0000–U+001F
// (\b \t \n \f \r, else \u00xx in lower-case hex); everything else, U+007F and
// non-ASCII characters included, goes out as its UTF-8 bytes.
//
// nlohmann::ordered_json keeps members in insertion order (records, in their
// declared field order); nlohmann::json keeps them in ascending byte order of
// the keys (generic maps such as request bodies), whatever order the code adds
// them in. Writing never fails: a string holding invalid UTF-8 has each bad
// sequence replaced by U+FFFD.

#include <nlohmann/json.hpp>
#include <string>

namespace kivo::support {

// The compact text of a generic map value (members in ascending byte order of keys).
std::string write_json(const nlohmann::json& value);

// The compact text of an ordered value (members in insertion order).
std::string write_json(const nlohmann::ordered_json& value);

// Appends the compact text of value to out.
void append_json(std::string& out, const nlohmann::json& value);
void append_json(std::string& out, const nlohmann::ordered_json& value);

}  // namespace kivo::support
