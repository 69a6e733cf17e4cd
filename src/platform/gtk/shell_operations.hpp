#pragma once
// The shell's own page operations ("shell:app.name", "shell:window.title", ...)
// on this desktop: one table from operation name to what it does. A call gets
// here only after the permission decision let it through.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/types.hpp"

namespace kivo::platform::gtk {

class GtkShell;
class WebWindow;

// What one page load of a window holds for the shell's operations; a new
// document starts with none of it.
struct PageState {
  std::map<std::uint64_t, std::string> listeners;      // listener id -> event
  std::map<std::uint64_t, std::string> app_listeners;  // listener id -> application event
  std::map<std::uint64_t, RgbaImage> images;           // resource id -> image
  std::uint64_t next_id = 1;                           // listeners and resources alike
};

// Main thread: runs a shell operation for the calling window. Fails with
// "command ... not found" for a name the shell does not have, and with the
// "not supported on this desktop" text for one it has but cannot carry out here.
Result<nlohmann::ordered_json> run_shell_operation(GtkShell& shell, WebWindow& caller,
                                                   std::string_view operation,
                                                   const nlohmann::ordered_json& args);

}  // namespace kivo::platform::gtk
