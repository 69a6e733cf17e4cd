#include "config/permissions.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kivo::config {
namespace {

const PermissionGrant& grant() {
  static const PermissionGrant kGrant = build_permission_grant();
  return kGrant;
}

std::expected<PageCallRoute, std::string> decide(std::string_view command, std::string_view label,
                                                 bool ours = true) {
  return decide_page_call(grant(), PageCall{command, label, ours});
}

TEST(PermissionGrant, HoldsTheDefaultSetPlusCloseAndDrag) {
  std::size_t listed = 0;
  std::set<std::string_view> names;
  for (const auto& area : default_permission_areas()) {
    listed += area.operations.size();
    for (const auto operation : area.operations) {
      EXPECT_TRUE(operation.starts_with(std::string("shell:") + std::string(area.area) + "."))
          << operation;
      names.insert(operation);
    }
  }
  // application 8, events 4, images 5, menus 22, paths 8, resources 1, tray 12, web views 4,
  // windows 28.
  EXPECT_EQ(default_permission_areas().size(), 9u);
  EXPECT_EQ(listed, 92u);
  EXPECT_EQ(names.size(), listed) << "an operation is listed twice";
  for (const auto extra : extra_granted_operations()) names.insert(extra);
  EXPECT_EQ(names.size(), 94u);
  EXPECT_EQ(grant().operations.size(), 94u);
  for (const auto name : names) EXPECT_TRUE(grant().operations.contains(name)) << name;
}

TEST(PermissionGrant, ShellOperationsOfTheBridgeRunInEveryWindow) {
  for (const auto label : kWindowLabels) {
    for (const auto operation :
         {kAppVersion, kEventListen, kEventUnlisten, kWindowStartDrag, kWindowToggleMaximize}) {
      const auto decision = decide(operation, label);
      ASSERT_TRUE(decision.has_value()) << operation << " in " << label << ": " << decision.error();
      EXPECT_EQ(*decision, PageCallRoute::kShellOperation);
    }
  }
}

TEST(PermissionGrant, WindowChangingShellOperationsAreRefusedEverywhere) {
  const std::string_view refused[] = {
      "shell:window.show",      "shell:window.hide",
      "shell:window.set_size",  "shell:window.set_position",
      "shell:window.set_focus", "shell:window.set_decorations",
      "shell:window.create",    "shell:global_shortcut.register",
      "shell:window",           "shell:",
      "shell:app.version ",
  };
  for (const auto label : kWindowLabels) {
    for (const auto operation : refused) {
      const auto decision = decide(operation, label);
      ASSERT_FALSE(decision.has_value()) << operation << " in " << label;
      EXPECT_EQ(decision.error(), "shell operation " + std::string(operation) +
                                      " is not allowed in window " + std::string(label));
    }
  }
}

TEST(PermissionGrant, OwnCommandsRunFromEveryWindowWithoutCheck) {
  const std::string_view commands[] = {"resize_action_panel", "resize_settings_window",
                                       "show_current_window", "close_capture_flow",
                                       "get_auth_state",      "ask_ai"};
  for (const auto label : kWindowLabels) {
    for (const auto command : commands) {
      const auto decision = decide(command, label);
      ASSERT_TRUE(decision.has_value()) << command << " in " << label;
      EXPECT_EQ(*decision, PageCallRoute::kOwnCommand);
    }
  }
}

TEST(PermissionGrant, ShellOperationsNeedOneOfTheFourWindows) {
  for (const auto label : {"", "Settings", "settings ", "main", "*"}) {
    EXPECT_FALSE(decide(kAppVersion, label).has_value()) << label;
  }
}

TEST(PermissionGrant, PagesNotServedByTheApplicationAreRefusedEverything) {
  for (const auto label : kWindowLabels) {
    for (const auto command : {kAppVersion, kWindowStartDrag, std::string_view("get_auth_state"),
                               kChannelFetchOperation}) {
      const auto decision = decide(command, label, /*ours=*/false);
      ASSERT_FALSE(decision.has_value()) << command << " in " << label;
      EXPECT_EQ(decision.error(), "calls are accepted only from the application's own pages");
    }
  }
}

TEST(PermissionGrant, ChannelFetchIsExemptInEveryWindow) {
  EXPECT_FALSE(grant().operations.contains(kChannelFetchOperation));
  for (const auto label : {"action", "overlay", "settings", "toolbar", "unknown"}) {
    const auto decision = decide(kChannelFetchOperation, label);
    ASSERT_TRUE(decision.has_value()) << label;
    EXPECT_EQ(*decision, PageCallRoute::kChannelFetch);
  }
}

}  // namespace
}  // namespace kivo::config
