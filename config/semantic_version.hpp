#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kivo::config {

// A semantic version (MAJOR.MINOR.PATCH[-pre-release][+build]). The two labels view the text
// it was parsed from, which must outlive it (the package version parses a constant).
struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string_view pre_release;
  std::string_view build;

  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// Parses a semantic version; a failure names the text.
std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

// The version written back as text ("0.1.0").
std::string to_string(const SemanticVersion& version);

}  // namespace kivo::config
