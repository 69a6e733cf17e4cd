// How each desktop writes the combination, the keybinding list edits that
// leave the user's entries alone, and the reading of a sway configuration.
#include "platform/wayland/shortcut_text.hpp"

#include <gtest/gtest.h>

namespace kivo::platform::wayland {
namespace {

Shortcut parsed(const std::string& text) { return parse_shortcut(text).value(); }

TEST(ShortcutText, EachDesktopsSpelling) {
  struct Case {
    const char* text;
    const char* shifted;
    const char* trigger;
    const char* gnome;
    const char* sway;
  };
  const Case cases[] = {
      {"Ctrl+Shift+1", "", "CTRL+SHIFT+1", "<Control><Shift>1", "ctrl+shift+1"},
      // KWin's form: the keysym Shift gives, without SHIFT.
      {"Ctrl+Shift+1", "exclam", "CTRL+exclam", "<Control><Shift>1", "ctrl+shift+1"},
      {"Alt+Super+A", "A", "ALT+LOGO+a", "<Alt><Super>a", "alt+super+a"},
      {"Shift+F5", "", "SHIFT+F5", "<Shift>F5", "shift+F5"},
  };
  for (const Case& c : cases) {
    const Shortcut shortcut = parsed(c.text);
    EXPECT_EQ(portal_trigger(shortcut, c.shifted), c.trigger) << c.text;
    EXPECT_EQ(gnome_accelerator(shortcut), c.gnome) << c.text;
    EXPECT_EQ(sway_combo(shortcut), c.sway) << c.text;
  }
  EXPECT_EQ(portal_shortcut_id(parsed("Ctrl+Shift+1")), "ctrl+shift+1");
}

TEST(ShortcutText, GnomeAcceleratorsCompareByTheirKeys) {
  const char* ours = "<Control><Shift>1";
  for (const char* same : {"<Control><Shift>1", "<Shift><Primary>1", "<ctrl><shift>1"}) {
    EXPECT_TRUE(same_gnome_accelerator(same, ours)) << same;
  }
  for (const char* other : {"<Control>1", "<Control><Shift>2", "<Control><Shift><Alt>1", "",
                            "<Super>1", "<Control><Shift>exclam"}) {
    EXPECT_FALSE(same_gnome_accelerator(other, ours)) << other;
  }
  EXPECT_FALSE(same_gnome_accelerator("", ""));
}

TEST(ShortcutText, TheKeybindingListKeepsTheUsersEntries) {
  const std::string base = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/";
  const std::string ours = base + "com_kivo_rulo/";
  const std::vector<std::string> users = {base + "custom0/", base + "custom1/"};
  const auto added = with_keybinding(users, ours);
  EXPECT_EQ(added, (std::vector<std::string>{base + "custom0/", base + "custom1/", ours}));
  // Once only, where a run that could not take it out left it.
  const std::vector<std::string> left = {base + "custom0/", ours, base + "custom1/"};
  EXPECT_EQ(with_keybinding(left, ours), left);
  EXPECT_EQ(without_keybinding(left, ours), users);
  EXPECT_EQ(without_keybinding(users, ours), users);
  EXPECT_EQ(with_keybinding({}, ours), std::vector<std::string>{ours});
}

TEST(ShortcutText, TheForwardingStartIsQuotedForShAndSwaysBindingRunsNoProgram) {
  const Shortcut shortcut = parsed("Ctrl+Shift+1");
  EXPECT_EQ(forwarding_command("/usr/bin/kivo-rulo"), "'/usr/bin/kivo-rulo' --capture");
  EXPECT_EQ(forwarding_command("/opt/it's here/kivo-rulo"),
            "'/opt/it'\\''s here/kivo-rulo' --capture");
  EXPECT_EQ(sway_bind_command(shortcut, sway_binding_marker("com.kivo.rulo")),
            "bindsym ctrl+shift+1 nop com.kivo.rulo shortcut");
  EXPECT_TRUE(is_sway_binding_marker(" nop com.kivo.rulo shortcut", "com.kivo.rulo"));
  EXPECT_FALSE(is_sway_binding_marker("nop com.kivo.rulo", "com.kivo.rulo"));
  EXPECT_FALSE(is_sway_binding_marker("exec kivo-rulo --capture", "com.kivo.rulo"));
  EXPECT_EQ(sway_unbind_command(shortcut), "unbindsym ctrl+shift+1");
}

TEST(ShortcutText, TheUsersSwayConfigurationHoldsTheKeys) {
  const Shortcut shortcut = parsed("Ctrl+Shift+1");
  struct Case {
    const char* config;
    std::optional<std::string> command;
  };
  const Case cases[] = {
      {"bindsym ctrl+shift+1 exec foot", "exec foot"},
      {"  bindsym --release Shift+Control+1 exec grim -g x", "exec grim -g x"},
      {"set $mod Control\nset $modx Mod4\nbindsym $mod+Shift+1 workspace 1", "workspace 1"},
      {"bindsym {\n  ctrl+shift+2 exec a\n  ctrl+shift+1 exec b\n}", "exec b"},
      {"bindsym ctrl+1 exec foot\nbindsym ctrl+shift+2 exec foot", std::nullopt},
      {"# bindsym ctrl+shift+1 exec foot", std::nullopt},
      {"set $mod Mod4\nbindsym $mod+Shift+1 move container to workspace 1", std::nullopt},
      // Another mode's binding does not hold the default mode's keys.
      {"mode \"resize\" {\n  bindsym ctrl+shift+1 mode default\n}\nbindsym ctrl+2 exec a",
       std::nullopt},
      {"output * bg #000000 solid_color\nbindsym ctrl+shift+plus exec a", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sway_config_binding(c.config, shortcut), c.command) << c.config;
  }
}

// The user's own binding of the keys to the forwarding start holds them for the program.
TEST(ShortcutText, AUsersBindingMayBeTheForwardingStart) {
  const std::string program = "/usr/bin/kivo-rulo";
  for (const char* ours : {"exec kivo-rulo --capture", "exec --no-startup-id kivo-rulo --capture",
                           "'/usr/bin/kivo-rulo' --capture", "/opt/x/kivo-rulo -v --capture"}) {
    EXPECT_TRUE(runs_forwarding_start(ours, program)) << ours;
  }
  for (const char* other :
       {"exec kivo-rulo", "exec foot --capture", "exec 'unclosed", "kivo-rulo --capture=1", ""}) {
    EXPECT_FALSE(runs_forwarding_start(other, program)) << other;
  }
}

}  // namespace
}  // namespace kivo::platform::wayland
