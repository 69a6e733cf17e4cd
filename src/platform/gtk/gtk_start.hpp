#pragma once
// GTK's start without a GL driver in this process. Header-only, so that the
// benchmark's bare web view sets its engine up the same way without linking
// the program's code.
//
// This process draws nothing with GL: the web process paints the pages in
// software and GTK 3 draws its windows with cairo. Yet GDK probes GLX when it
// opens the display, and the engine opens an EGL display here too; with
// Mesa's software driver each loads the driver and LLVM into this process:
// about 20 MB of memory, used for nothing. GDK gets GL off while GTK starts,
// unless the environment says otherwise. The EGL library (libglvnd) reads its
// list of drivers once, at its first call; that call is made here with an
// empty list. Both variables are put back at once: the engine's processes,
// started later, get the environment as it was, and with it their driver.
#include <EGL/egl.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace kivo::platform::gtk {

// Puts an environment variable back as it was when the scope ends.
class EnvironmentRestorer {
 public:
  explicit EnvironmentRestorer(const char* name) : name_(name) {
    if (const char* value = std::getenv(name)) saved_ = value;
  }
  ~EnvironmentRestorer() {
    if (saved_) {
      setenv(name_, saved_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  EnvironmentRestorer(const EnvironmentRestorer&) = delete;
  EnvironmentRestorer& operator=(const EnvironmentRestorer&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// gtk_init_check, with no GL driver loaded into this process.
inline bool init_gtk_without_gl() {
  {
    EnvironmentRestorer restore("__EGL_VENDOR_LIBRARY_FILENAMES");
    setenv("__EGL_VENDOR_LIBRARY_FILENAMES", "/dev/null", 1);
    (void)eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  }
  EnvironmentRestorer restore("GDK_GL");
  setenv("GDK_GL", "disable", 0);
  return gtk_init_check(nullptr, nullptr);
}

}  // namespace kivo::platform::gtk
