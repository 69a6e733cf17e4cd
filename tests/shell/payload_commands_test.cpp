#include "commands/payload_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "image/png_codec.hpp"
#include "shell/capture_payload.hpp"
#include "shell/messages.hpp"
#include "support/json_record.hpp"
#include "test_app.hpp"

namespace kivo::shell {
namespace {

namespace fs = std::filesystem;
using platform::Monitor;
using platform::sim::ClipboardOp;
using platform::sim::SimScreenCapture;
using platform::sim::SimShell;
using testing::Json;
using testing::rejected;
using testing::resolved;
using testing::TestApp;

void small_monitor(SimShell& shell) {
  shell.set_monitors({Monitor{{0, 0}, {320, 200}, 1.0}});
  shell.set_cursor(100, 100);
}

fs::path capture_path(AppState& state) {
  auto slot = state.capture_slot.lock();
  return (**slot)->capture_path;
}

fs::path selection_path(AppState& state) {
  auto slot = state.capture_slot.lock();
  return (**slot)->selection_path.value();
}

TEST(CapturePayloadJson, IsCompactInFieldOrder) {
  EXPECT_EQ(support::write_record(CapturePayload{"/c/capture-1.png", 1920, 1080}),
            R"({"imagePath":"/c/capture-1.png","imageWidth":1920,"imageHeight":1080})");
  EXPECT_EQ(
      support::write_record(ActionPanelPayload{"C:\\a \"b\".png", 4294967295u, 4, "ocr"}),
      R"({"imagePath":"C:\\a \"b\".png","imageWidth":4294967295,"imageHeight":4,"mode":"ocr"})");
}

TEST(CapturePayloadJson, PathsBecomeUtf8Text) {
  EXPECT_EQ(path_as_text("/tmp/\xF0\x9F\x93\xB7/a.png"), "/tmp/\xF0\x9F\x93\xB7/a.png");
  EXPECT_EQ(path_as_text("/tmp/\xFF"
                         "x/a.png"),
            "/tmp/\xEF\xBF\xBDx/a.png");
}

TEST(GetCapturePayload, AlwaysDescribesTheWholeCapture) {
  TestApp app(small_monitor);
  EXPECT_EQ(app.answer("overlay", "get_capture_payload"), rejected(std::string(kNoCurrentCapture)));
  app.start_capture();
  const std::string expected = R"({"imagePath":")" + capture_path(app.state()).string() +
                               R"(","imageWidth":320,"imageHeight":200})";
  EXPECT_EQ(app.answer("overlay", "get_capture_payload").value.dump(), expected);
  ASSERT_EQ(app.select(0, 0, 40, 30), resolved());
  EXPECT_EQ(app.answer("overlay", "get_capture_payload").value.dump(), expected);

  app.state().capture_slot.break_for_test();
  EXPECT_EQ(app.answer("overlay", "get_capture_payload"),
            rejected(std::string(kCaptureLockBroken)));
}

TEST(GetActionPanelPayload, GivesTheCurrentImageAndEchoesTheMode) {
  TestApp app(small_monitor);
  EXPECT_EQ(app.answer("action", "get_action_panel_payload", {{"mode", "ask"}}),
            rejected(std::string(kNoCurrentCapture)));
  app.start_capture();
  EXPECT_EQ(app.answer("action", "get_action_panel_payload", {{"mode", "ask"}}).value.dump(),
            R"({"imagePath":")" + capture_path(app.state()).string() +
                R"(","imageWidth":320,"imageHeight":200,"mode":"ask"})");
  ASSERT_EQ(app.select(10, 10, 40, 30), resolved());
  for (const std::string mode : {"ocr", "", "ASK", " ask"}) {
    EXPECT_EQ(app.answer("action", "get_action_panel_payload", {{"mode", mode}}).value.dump(),
              R"({"imagePath":")" + selection_path(app.state()).string() +
                  R"(","imageWidth":40,"imageHeight":30,"mode":")" + mode + R"("})");
  }
  // The writer was waited for: the file is complete.
  EXPECT_TRUE(image::read_png_file(selection_path(app.state())));
}

TEST(GetActionPanelPayload, AFailedWriterIsReportedOnce) {
  TestApp app(small_monitor);
  app.start_capture();
  {
    auto slot = app.state().capture_slot.lock();
    auto encoder = CaptureEncoder::start(
        []() -> CaptureEncoder::Result { return std::unexpected(std::string("disk full")); });
    (**slot)->encoder = std::move(*encoder);
  }
  EXPECT_EQ(app.answer("action", "get_action_panel_payload", {{"mode", "ask"}}),
            rejected("disk full"));
  EXPECT_TRUE(app.answer("action", "get_action_panel_payload", {{"mode", "ask"}}).ok);
}

TEST(CopyCapture, PutsPngThenBitmapOnTheClipboardAndClosesTheFlow) {
  TestApp app(small_monitor);
  app.start_capture();
  ASSERT_EQ(app.select(10, 20, 40, 30), resolved());
  const fs::path capture = capture_path(app.state());
  const fs::path selection = selection_path(app.state());

  EXPECT_EQ(app.answer("toolbar", "copy_capture"), resolved());
  auto image = app.shell().clipboard().image();
  ASSERT_TRUE(image);
  // The PNG decodes to the selected pixels.
  const fs::path copy = capture.parent_path().parent_path() / "copy.png";
  {
    std::FILE* out = std::fopen(copy.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fwrite(image->png.data(), 1, image->png.size(), out);
    std::fclose(out);
  }
  auto decoded = image::read_png_file(copy);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 40u);
  EXPECT_EQ(decoded->height, 30u);
  const auto top_left = SimScreenCapture::pattern_pixel(10, 20, 0);
  EXPECT_EQ(std::memcmp(decoded->pixels.data(), top_left.data(), 4), 0);
  // The bitmap's first stored row is the bottom one, as blue, green, red, alpha.
  ASSERT_EQ(image->dib_v5.size(), 124u + 40 * 30 * 4);
  const auto bottom_left = SimScreenCapture::pattern_pixel(10, 49, 0);
  EXPECT_EQ(image->dib_v5[124], bottom_left[2]);
  EXPECT_EQ(image->dib_v5[125], bottom_left[1]);
  EXPECT_EQ(image->dib_v5[126], bottom_left[0]);
  EXPECT_EQ(image->dib_v5[127], 255);

  EXPECT_FALSE(fs::exists(capture));
  EXPECT_FALSE(fs::exists(selection));
  EXPECT_FALSE(app.shell().window("toolbar")->state().visible);
  EXPECT_EQ(app.answer("toolbar", "copy_capture"), rejected(std::string(kNoCurrentCapture)));
}

TEST(CopyCapture, WithoutSelectionCopiesTheWholeCapture) {
  TestApp app(small_monitor);
  app.start_capture();
  EXPECT_EQ(app.answer("toolbar", "copy_capture"), resolved());
  ASSERT_TRUE(app.shell().clipboard().image());
  EXPECT_EQ(app.shell().clipboard().image()->dib_v5.size(), 124u + 320 * 200 * 4);
}

TEST(CopyCapture, FailuresLeaveTheFlowAsItWas) {
  TestApp app(small_monitor);
  app.start_capture();
  ASSERT_EQ(app.select(10, 20, 40, 30), resolved());
  const fs::path capture = capture_path(app.state());
  const fs::path selection = selection_path(app.state());
  {
    auto slot = app.state().capture_slot.lock();
    ASSERT_TRUE(join_capture_encoder(***slot));
  }

  app.shell().clipboard().inject_failure(ClipboardOp::kSetImage, "clipboard busy", 1);
  EXPECT_EQ(app.answer("toolbar", "copy_capture"), rejected("clipboard busy"));
  EXPECT_TRUE(fs::exists(capture));
  EXPECT_TRUE(app.shell().window("toolbar")->state().visible);

  fs::remove(selection);
  const auto answer = app.answer("toolbar", "copy_capture");
  EXPECT_FALSE(answer.ok);
  EXPECT_THAT(answer.value.get<std::string>(), ::testing::HasSubstr(selection.string()));
  EXPECT_TRUE(fs::exists(capture));
  EXPECT_FALSE(app.shell().clipboard().image());
}

TEST(CopyText, RefusesBlankTextAndCopiesOtherTextUntrimmed) {
  TestApp app;
  ASSERT_EQ(app.answer("action", "copy_text", {{"text", "before"}}), resolved());
  EXPECT_EQ(app.answer("action", "copy_text", {{"text", " \t\r\n\u3000\u00a0"}}),
            rejected(std::string(kNoTextToCopy)));
  EXPECT_EQ(app.answer("action", "copy_text", {{"text", ""}}),
            rejected(std::string(kNoTextToCopy)));
  EXPECT_EQ(app.shell().clipboard().text(), "before");

  EXPECT_EQ(app.answer("action", "copy_text", {{"text", "  识别的文字\n "}}), resolved());
  EXPECT_EQ(app.shell().clipboard().text(), "  识别的文字\n ");

  app.shell().clipboard().inject_failure(ClipboardOp::kSetText, "clipboard busy", 1);
  EXPECT_EQ(app.answer("action", "copy_text", {{"text", "x"}}), rejected("clipboard busy"));
}

}  // namespace
}  // namespace kivo::shell
