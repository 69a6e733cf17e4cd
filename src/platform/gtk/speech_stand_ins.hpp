#pragma once
// The engine's speech voices, stood in for. Header-only, so that the
// benchmark's bare web view sets its engine up the same way.
//
// The web engine links every voice of its speech synthesiser, and each of its
// processes loads and relocates them at start: about 5 MB a process, 15 MB
// for the program, its web process and its network process, for speech that
// the pages never use. The build makes a stand-in for each voice library
// (speech_stand_ins/make_stand_in.py): the same soname, the same functions,
// nothing to relocate. The program finds them through its own library path
// (kivo_use_speech_stand_ins in CMake); its engine's processes are started
// by the engine from system paths, so they find them through
// LD_LIBRARY_PATH.
//
// A voice's registration loads the real voice then and hands the call on, so
// the pages' speech interface keeps its voices. When the stand-ins are not
// found (a build without them, the folder gone), the real voices load at
// start as before and nothing else changes.
#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/gtk/gtk_start.hpp"

namespace kivo::platform::gtk {

// The folder of the speech stand-ins loaded into this process, if any.
inline std::optional<std::string> loaded_speech_stand_ins() {
  std::optional<std::string> folder;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) -> int {
        const std::string path = info->dlpi_name ? info->dlpi_name : "";
        const auto slash = path.rfind('/');
        if (slash == std::string::npos || path.find("libflite_") == std::string::npos) return 0;
        // Only a stand-in defines the marker; dlsym on its handle looks in it and
        // its own dependencies (the C library) alone.
        void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
        if (!handle) return 0;
        const bool stand_in = dlsym(handle, "kivo_speech_stand_in") != nullptr;
        dlclose(handle);
        if (!stand_in) return 0;
        // The loader names it as found ($ORIGIN/../..); the folder goes on canonical.
        char* canonical = realpath(path.substr(0, slash).c_str(), nullptr);
        if (!canonical) return 0;
        *static_cast<std::optional<std::string>*>(data) = canonical;
        std::free(canonical);
        return 1;
      },
      &folder);
  return folder;
}

// While it lives, processes started from this one find the speech stand-ins
// first: LD_LIBRARY_PATH starts with their folder (the dynamic loader of
// this process read the variable at its start; the change is for children
// alone). Then the variable is put back as it was. The engine starts its
// processes whenever it needs one (a web process after a crash too), so the
// folder stays there for the engine's whole life; a program that this one
// starts for the user (a browser for a link) gets the library path as it
// was through its launch context.
class SpeechStandInsForChildren {
 public:
  SpeechStandInsForChildren() {
    const auto folder = loaded_speech_stand_ins();
    if (!folder) return;
    if (const char* current = std::getenv("LD_LIBRARY_PATH")) before_ = current;
    std::string value = *folder;
    if (before_ && !before_->empty()) value += ":" + *before_;
    restore_.emplace("LD_LIBRARY_PATH");
    setenv("LD_LIBRARY_PATH", value.c_str(), 1);
  }
  bool active() const { return restore_.has_value(); }
  // A program launched with `context` gets the library path as it was.
  void leave_out_of(GAppLaunchContext* context) const {
    if (!active()) return;
    if (before_) {
      g_app_launch_context_setenv(context, "LD_LIBRARY_PATH", before_->c_str());
    } else {
      g_app_launch_context_unsetenv(context, "LD_LIBRARY_PATH");
    }
  }

 private:
  std::optional<std::string> before_;
  std::optional<EnvironmentRestorer> restore_;
};

}  // namespace kivo::platform::gtk
