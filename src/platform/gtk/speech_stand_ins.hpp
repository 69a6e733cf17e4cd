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

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/gtk/gtk_start.hpp"

namespace kivo::platform::gtk {

// The folder of the speech stand-ins loaded into this process, if any: where
// the library that defines their marker came from.
inline std::optional<std::string> loaded_speech_stand_ins() {
  const void* marker = dlsym(RTLD_DEFAULT, "kivo_speech_stand_in");
  Dl_info info{};
  if (!marker || !dladdr(marker, &info) || !info.dli_fname) return std::nullopt;
  const std::string path = info.dli_fname;
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  // The loader names it as found ($ORIGIN/../..); the folder goes on canonical.
  char* canonical = realpath(path.substr(0, slash).c_str(), nullptr);
  if (!canonical) return std::nullopt;
  std::string folder = canonical;
  std::free(canonical);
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
    restore_.emplace("LD_LIBRARY_PATH");
    const auto& before = restore_->saved();
    std::string value = *folder;
    if (before && !before->empty()) value += ":" + *before;
    setenv("LD_LIBRARY_PATH", value.c_str(), 1);
  }
  bool active() const { return restore_.has_value(); }
  // A program launched with `context` gets the library path as it was.
  void leave_out_of(GAppLaunchContext* context) const {
    if (!active()) return;
    if (const auto& before = restore_->saved()) {
      g_app_launch_context_setenv(context, "LD_LIBRARY_PATH", before->c_str());
    } else {
      g_app_launch_context_unsetenv(context, "LD_LIBRARY_PATH");
    }
  }

 private:
  std::optional<EnvironmentRestorer> restore_;
};

}  // namespace kivo::platform::gtk
