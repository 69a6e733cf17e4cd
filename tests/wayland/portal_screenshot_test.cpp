// The Screenshot portal client against a stand-in portal on a private bus.

#include "platform/wayland/portal_screenshot.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "image/png_codec.hpp"

namespace kivo::platform::wayland {
namespace {

using namespace std::chrono_literals;

enum class Answer { kPicture, kPictureBeforeReply, kRefused, kNever };

constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.portal.Screenshot">
    <method name="Screenshot">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.portal.Request">
    <method name="Close"/>
  </interface>
</node>)";

// The portal: answers Screenshot as told, on a thread and connection of its own.
class StandInPortal {
 public:
  StandInPortal(const std::string& address, Answer answer, std::filesystem::path picture)
      : answer_(answer), picture_(std::move(picture)) {
    context_ = g_main_context_new();
    thread_ = std::thread([this, address] { run(address); });
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return owned_; });
  }
  ~StandInPortal() {
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    g_main_context_unref(context_);
  }

  bool interactive() {
    std::lock_guard lock(mutex_);
    return interactive_;
  }
  std::string token() {
    std::lock_guard lock(mutex_);
    return token_;
  }
  bool closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  void run(const std::string& address) {
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {&StandInPortal::on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus_, "/org/freedesktop/portal/desktop", node->interfaces[0],
                                      &vtable, this, nullptr, nullptr);
    node_ = node;
    GVariant* owned = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (owned) g_variant_unref(owned);
    {
      std::lock_guard lock(mutex_);
      owned_ = true;
    }
    ready_.notify_all();
    g_main_loop_run(loop_);
    g_object_unref(bus_);
    g_dbus_node_info_unref(node_);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
  }

  void respond(const std::string& path, guint32 code) {
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    if (code != 2) {
      const std::string uri = "file://" + picture_.string();
      g_variant_builder_add(&results, "{sv}", "uri", g_variant_new_string(uri.c_str()));
    }
    g_dbus_connection_emit_signal(bus_, nullptr, path.c_str(), "org.freedesktop.portal.Request",
                                  "Response", g_variant_new("(ua{sv})", code, &results), nullptr);
  }

  static void on_call(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<StandInPortal*>(data);
    if (std::string(method) == "Close") {
      std::lock_guard lock(self->mutex_);
      self->closed_ = true;
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    (void)path;
    GVariant* options = g_variant_get_child_value(parameters, 1);
    gboolean interactive = TRUE;
    const gchar* token = "";
    g_variant_lookup(options, "interactive", "b", &interactive);
    g_variant_lookup(options, "handle_token", "&s", &token);
    std::string handle = portal_request_path(sender, token);
    {
      std::lock_guard lock(self->mutex_);
      self->interactive_ = interactive;
      self->token_ = token;
    }
    g_variant_unref(options);
    // The Request object answers Close once it exists.
    static const GDBusInterfaceVTable request_vtable = {
        &StandInPortal::on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(self->bus_, handle.c_str(), self->node_->interfaces[1],
                                      &request_vtable, self, nullptr, nullptr);
    switch (self->answer_) {
      case Answer::kPictureBeforeReply:
        self->respond(handle, 0);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));
        break;
      case Answer::kPicture:
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));
        self->respond(handle, 0);
        break;
      case Answer::kRefused:
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));
        self->respond(handle, 1);
        break;
      case Answer::kNever:
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));
        break;
    }
  }

  Answer answer_;
  std::filesystem::path picture_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ready_;
  bool owned_ = false;
  bool interactive_ = true;
  std::string token_;
  bool closed_ = false;
};

class PortalScreenshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
    address_ = g_test_dbus_get_bus_address(bus_);
    dir_ = std::filesystem::temp_directory_path() /
           ("kivo-portal-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    picture_ = dir_ / "Screenshot.png";
    write_picture();
  }
  // A picture with a colour and half-transparent pixels: the capture is opaque.
  void write_picture() {
    const std::vector<std::uint8_t> pixels = {10, 20, 30, 255, 40, 50, 60, 128,
                                              70, 80, 90, 255, 1,  2,  3,  0};
    ASSERT_TRUE(image::write_png_file(picture_, RgbaView{2, 2, pixels.data()}).has_value());
  }
  void TearDown() override {
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
    std::filesystem::remove_all(dir_);
  }
  PortalOptions options(std::chrono::milliseconds timeout = 10s) { return {timeout, address_}; }

  GTestDBus* bus_ = nullptr;
  std::string address_;
  std::filesystem::path dir_;
  std::filesystem::path picture_;
};

TEST_F(PortalScreenshotTest, ReadsThePictureAndDeletesTheFileHowEverQuickTheAnswer) {
  for (Answer answer : {Answer::kPicture, Answer::kPictureBeforeReply}) {
    SCOPED_TRACE(static_cast<int>(answer));
    write_picture();
    StandInPortal portal(address_, answer, picture_);
    auto image = take_portal_screenshot(options(), nullptr);
    ASSERT_TRUE(image.has_value()) << image.error();
    EXPECT_FALSE(portal.interactive());
    EXPECT_TRUE(portal.token().starts_with("kivo"));
    ASSERT_GE(image->pixels.size(), 4u);
    EXPECT_EQ(image->pixels[0], 10);
    for (std::size_t i = 3; i < image->pixels.size(); i += 4) EXPECT_EQ(image->pixels[i], 255);
    EXPECT_FALSE(std::filesystem::exists(picture_));
  }
}

TEST_F(PortalScreenshotTest, ARefusalSaysSoAndLeavesNoFile) {
  StandInPortal portal(address_, Answer::kRefused, picture_);
  auto image = take_portal_screenshot(options(), nullptr);
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(image.error(), "the desktop refused the screenshot (no permission was given)");
  EXPECT_FALSE(std::filesystem::exists(picture_));
}

TEST_F(PortalScreenshotTest, APortalThatNeverAnswersEndsAtTheTimeOutAndIsToldToClose) {
  StandInPortal portal(address_, Answer::kNever, picture_);
  auto image = take_portal_screenshot(options(300ms), nullptr);
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(image.error(), "the desktop's screenshot service did not answer within 0.3 seconds");
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!portal.closed() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(portal.closed());
}

TEST_F(PortalScreenshotTest, ACancelEndsTheWaitAtOnce) {
  StandInPortal portal(address_, Answer::kNever, picture_);
  GCancellable* cancel = g_cancellable_new();
  std::thread canceller([&] {
    while (portal.token().empty()) std::this_thread::sleep_for(1ms);
    g_cancellable_cancel(cancel);
  });
  auto image = take_portal_screenshot(options(60s), cancel);
  canceller.join();
  g_object_unref(cancel);
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(image.error(), "the capture was cancelled");
}

TEST_F(PortalScreenshotTest, NoPortalOnTheBusIsAClearFailure) {
  auto image = take_portal_screenshot(options(), nullptr);
  ASSERT_FALSE(image.has_value());
  EXPECT_TRUE(image.error().starts_with("the desktop's screenshot service cannot be reached: "))
      << image.error();
}

}  // namespace
}  // namespace kivo::platform::wayland
