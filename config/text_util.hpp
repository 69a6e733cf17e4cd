#pragma once

#include <optional>
#include <string>
#include <string_view>

// Small text helpers shared by the two request resolvers and the messages.
namespace kivo::config {

// Drops the query and the fragment of an address path ("/a?b#c" -> "/a").
std::string_view strip_query_and_fragment(std::string_view path);

// Percent-decodes; nothing when a '%' is not followed by two hexadecimal digits.
std::optional<std::string> percent_decode_strict(std::string_view text);

// Percent-decodes; a '%' that does not start a valid escape stays as written.
std::string percent_decode_lenient(std::string_view text);

// Replaces every ill-formed UTF-8 sequence by U+FFFD, one per maximal ill-formed subpart.
std::string utf8_lossy(std::string_view bytes);

// Replaces each "{}" of the template, in order, by the next argument.
std::string fill_message(std::string_view message_template, std::string_view first);
std::string fill_message(std::string_view message_template, std::string_view first,
                         std::string_view second);

}  // namespace kivo::config
