/*
 * Splits a version text into three numbers and two optional labels, and writes such a version back
 * as text. Parsing works from the right: the build label is cut off first, then the pre-release
 * label, and what remains must be three numbers separated by dots. The labels stay views into the
 * input, while the numbers are converted with an overflow check. Any broken part fails the whole
 * parse.
 */
#include "config/semantic_version.hpp"

#include <limits>

#include "config/messages.hpp"
#include "config/text_util.hpp"

namespace kivo::config {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A numeric identifier: digits, no leading zero, fits in 64 bits.
bool parse_number(std::string_view text, std::uint64_t& value) {
  // "0" is accepted, "01" and an empty part are not.
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
  value = 0;
  for (const char c : text) {
    if (!is_digit(c)) return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently. With
    // 1844674407370955161 read so far, a next digit of 5 gives exactly the 64-bit maximum and
    // passes, while 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

// Dot-separated non-empty identifiers; numeric pre-release identifiers take no leading zero.
bool valid_labels(std::string_view text, bool numeric_rule) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Catches an empty label as well as a leading, doubled or trailing dot: after "rc." the next
    // part starts at the end of the text and is empty.
    if (part.empty()) return false;
    bool all_digits = true;
    for (const char c : part) {
      if (!is_identifier_char(c)) return false;
      all_digits = all_digits && is_digit(c);
    }
    // Only all-digit parts are affected: "01" fails in a pre-release, "0a" passes, and in a build
    // label both pass.
    if (numeric_rule && all_digits && part.size() > 1 && part.front() == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
  const auto fail = [&] { return std::unexpected(fill_message(kInvalidSemanticVersion, text)); };
  SemanticVersion version;
  std::string_view rest = text;

  // The build label goes first because it may contain dashes: "1.0.0+a-b" has no pre-release. A
  // second plus fails as an invalid label character.
  const std::size_t plus = rest.find('+');
  if (plus != std::string_view::npos) {
    version.build = rest.substr(plus + 1);
    if (!valid_labels(version.build, false)) return fail();
    rest = rest.substr(0, plus);
  }
  // The first dash splits, so "1.0.0-rc-1" has the pre-release "rc-1".
  const std::size_t dash = rest.find('-');
  if (dash != std::string_view::npos) {
    version.pre_release = rest.substr(dash + 1);
    if (!valid_labels(version.pre_release, true)) return fail();
    rest = rest.substr(0, dash);
  }

  const std::size_t first = rest.find('.');
  if (first == std::string_view::npos) return fail();
  const std::size_t second = rest.find('.', first + 1);
  if (second == std::string_view::npos) return fail();
  if (!parse_number(rest.substr(0, first), version.major) ||
      !parse_number(rest.substr(first + 1, second - first - 1), version.minor) ||
      !parse_number(rest.substr(second + 1), version.patch)) {
    return fail();
  }
  return version;
}

// An empty label counts as absent. The parser never accepts an empty one, so a parsed version is
// written back exactly as it was read.
std::string to_string(const SemanticVersion& version) {
  std::string text = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                     std::to_string(version.patch);
  if (!version.pre_release.empty()) {
    text += "-";
    text += version.pre_release;
  }
  if (!version.build.empty()) {
    text += "+";
    text += version.build;
  }
  return text;
}

}  // namespace kivo::config
