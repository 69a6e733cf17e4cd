#pragma once

#include <string_view>

// Fixed texts of the built-in configuration, the page-asset resolver and the page-call check.
// These are the shell's own words (the pages and the web engine see them, the user does not),
// so they stay in English like the other shell diagnostics.
namespace kivo::config {

// A page request whose document fallback is missing too; {} is the requested path.
inline constexpr std::string_view kPageAssetNotFound = "page asset not found: {}";

// A shell operation the grant does not hold for the window; {} the operation, {} the label.
inline constexpr std::string_view kShellOperationNotAllowed =
    "shell operation {} is not allowed in window {}";

// Any call from a page the application did not serve.
inline constexpr std::string_view kCallerNotApplicationPage =
    "calls are accepted only from the application's own pages";

// A version text that is not a semantic version; {} is the text.
inline constexpr std::string_view kInvalidSemanticVersion = "invalid semantic version: {}";

}  // namespace kivo::config
