#include "platform/wayland/wayland_session.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace kivo::platform::wayland {
namespace {

// Sets or clears an environment variable for one test, then puts it back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(WaylandSession, IsChosenByWaylandDisplayAndTellsGtkSo) {
  ScopedEnv backend("GDK_BACKEND", nullptr);
  {
    ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    auto detected = wayland_session_backend().detect();
    ASSERT_FALSE(detected.has_value());
    EXPECT_EQ(detected.error(),
              "Kivo Rulo needs a Wayland or an X11 display, but neither WAYLAND_DISPLAY nor "
              "DISPLAY is set.");
    EXPECT_EQ(std::getenv("GDK_BACKEND"), nullptr);
  }
  ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-7");
  auto detected = wayland_session_backend().detect();
  ASSERT_TRUE(detected.has_value());
  EXPECT_EQ(*detected, "cannot open the Wayland display wayland-7");
  EXPECT_STREQ(std::getenv("GDK_BACKEND"), "wayland");
}

}  // namespace
}  // namespace kivo::platform::wayland
