/*
 * Checks the application context that build_app_context assembles from the embedded asset table,
 * section by section, and then the reading and printing of semantic versions. Each AppContext test
 * builds its own context through one helper, so the tests share no state and can run in any order.
 * The expected values are literals, so a change to the configured identity, icons or window grant
 * has to be repeated here.
 */
#include "config/app_context.hpp"

#include <gtest/gtest.h>

#include "config/asset_scope.hpp"
#include "config/default_window_icon.hpp"
#include "config/embedded_assets.hpp"

namespace kivo::config {
namespace {

AppContext built_context() {
  auto context = build_app_context(embedded_asset_table());
  // EXPECT_TRUE, because ASSERT_TRUE returns void and cannot be used in a function with a result.
  // The text after << is evaluated only when the check fails, so error() is read only when there
  // is no value.
  EXPECT_TRUE(context.has_value()) << context.error();
  return std::move(*context);
}

TEST(AppContext, IdentityAnswersNameVersionAndIdentifier) {
  const AppContext context = built_context();
  EXPECT_EQ(context.identity.product_name, "Kivo Rulo");
  EXPECT_EQ(context.identity.version, "0.1.0");
  EXPECT_EQ(context.identity.identifier, "com.kivo.rulo");
}

TEST(AppContext, PackageVersionIsParsedFromTheVersionText) {
  const AppContext context = built_context();
  EXPECT_EQ(context.package.version, (SemanticVersion{0, 1, 0, {}, {}}));
  // Ties the two fields together: the parsed numbers, printed again, must give the identity's text
  // "0.1.0".
  EXPECT_EQ(to_string(context.package.version), context.identity.version);
  EXPECT_EQ(context.package.name, "Kivo Rulo");
  // Stops the test on a wrong count, because the next line indexes the first element.
  ASSERT_EQ(context.package.authors.size(), 1u);
  EXPECT_EQ(context.package.authors[0], "Kivo");
  EXPECT_EQ(context.package.description, "A lightweight screenshot-first AI companion.");
  EXPECT_EQ(context.package.package_name, "kivo-rulo");
}

TEST(AppContext, ApplicationSectionDeclaresOnlyTheAssetProtocol) {
  const AppContext context = built_context();
  EXPECT_TRUE(context.app.declared_windows.empty());
  EXPECT_FALSE(context.app.declares_tray_icon);
  EXPECT_FALSE(context.app.content_security_policy.has_value());
  EXPECT_TRUE(context.app.asset_protocol.enabled);
  EXPECT_EQ(context.app.asset_protocol.scope_folder, "captures");
  EXPECT_EQ(asset_scope_dir("/home/u/.cache/com.kivo.rulo"),
            std::filesystem::path("/home/u/.cache/com.kivo.rulo/captures"));
  EXPECT_FALSE(context.app.global_page_object);
  EXPECT_FALSE(context.app.freeze_prototype);
}

TEST(AppContext, BuildAndBundleSections) {
  const AppContext context = built_context();
  EXPECT_EQ(context.build.page_dist, "../dist");
  EXPECT_EQ(context.build.dev_page.scheme, "http");
  EXPECT_EQ(context.build.dev_page.host, "127.0.0.1");
  EXPECT_EQ(context.build.dev_page.port, 1421);
  EXPECT_EQ(context.build.dev_page.path, "/");
  // Copied into a vector of views so that == compares both the texts and their order.
  const std::vector<std::string_view> icons(context.bundle.icons.begin(),
                                            context.bundle.icons.end());
  EXPECT_EQ(icons, (std::vector<std::string_view>{"icons/32x32.png", "icons/128x128.png",
                                                  "icons/128x128@2x.png", "icons/icon.ico"}));
  // The listed files exist beside the configuration.
  for (const auto icon : icons) {
    EXPECT_TRUE(
        std::filesystem::is_regular_file(std::filesystem::path(KIVO_SOURCE_DIR) / "config" / icon))
        << icon;
  }
}

TEST(AppContext, DefaultIconAndAssetsAreReferencedNotCopied) {
  const AppContext context = built_context();
  ASSERT_TRUE(context.default_window_icon.has_value());
  EXPECT_EQ(context.default_window_icon->width, 32u);
  EXPECT_EQ(context.default_window_icon->height, 32u);
  // 32 * 32 pixels at 4 bytes each make 4096 bytes.
  EXPECT_EQ(context.default_window_icon->rgba.size(), 4096u);
  // Compares addresses, not contents: a copy with equal bytes would fail here.
  EXPECT_EQ(context.default_window_icon->rgba.data(), default_window_icon_rgba().data());

  const AssetTable table = embedded_asset_table();
  // front() below needs at least one entry.
  ASSERT_FALSE(table.list().empty());
  // The table comes from a second call, so equal addresses mean that both calls expose the same
  // entry array.
  EXPECT_EQ(context.assets.list().data(), table.list().data());
  EXPECT_EQ(context.assets.list().front().stored.data(), table.list().front().stored.data());
}

TEST(AppContext, CarriesTheWindowGrant) {
  const AppContext context = built_context();
  const std::vector<std::string_view> windows(context.grant.windows.begin(),
                                              context.grant.windows.end());
  EXPECT_EQ(windows, (std::vector<std::string_view>{"action", "overlay", "settings", "toolbar"}));
  EXPECT_TRUE(context.grant.application_pages_only);
  EXPECT_TRUE(context.grant.operations.contains(kAppVersion));
}

TEST(SemanticVersion, ParsesAndRejects) {
  struct Case {
    std::string_view text;
    bool valid;
    SemanticVersion expected;
  };
  // 18446744073709551615 is 2^64 - 1, the largest value a 64-bit field holds; one more must be
  // rejected, not wrapped to 0. Leading zeros are refused in the core numbers ("01.1.0") and in a
  // numeric pre-release part ("-01").
  const Case cases[] = {
      {"0.1.0", true, {0, 1, 0, {}, {}}},
      {"10.20.30", true, {10, 20, 30, {}, {}}},
      {"1.0.0-alpha.1", true, {1, 0, 0, "alpha.1", {}}},
      {"1.0.0-rc.1+build.5", true, {1, 0, 0, "rc.1", "build.5"}},
      {"1.0.0+20240101", true, {1, 0, 0, {}, "20240101"}},
      {"18446744073709551615.0.0", true, {18446744073709551615ULL, 0, 0, {}, {}}},
      {"", false, {}},
      {"0.1", false, {}},
      {"0.1.0.0", false, {}},
      {"01.1.0", false, {}},
      {"0.1.x", false, {}},
      {"v0.1.0", false, {}},
      {"0.1.0-", false, {}},
      {"0.1.0-01", false, {}},
      {"0.1.0-a..b", false, {}},
      {"0.1.0+", false, {}},
      {"18446744073709551616.0.0", false, {}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_semantic_version(c.text);
    // Fatal on a mismatch, since the branches below read the value or the error without checking
    // again.
    ASSERT_EQ(parsed.has_value(), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(*parsed, c.expected) << c.text;
      EXPECT_EQ(to_string(*parsed), c.text);
    } else {
      EXPECT_EQ(parsed.error(), "invalid semantic version: " + std::string(c.text));
    }
  }
}

}  // namespace
}  // namespace kivo::config
