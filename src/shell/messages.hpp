#pragma once
// Every fixed text of the application shell and the capture flow. Pages show
// some of them as they are and sort others by their words, so tests compare
// them byte for byte. "{}" marks where a detail is filled in (fill_message).
//
// The Chinese texts reach the pages; the English ones are either the shell's
// own words (argument errors, "window not found") or lines for the standard
// error stream at start-up.

#include <string_view>

namespace kivo::shell {

// Capture session and capture flow.
inline constexpr std::string_view kCaptureLockBroken = "截图状态锁定失败。";
inline constexpr std::string_view kNoDisplayFound = "没有找到可用显示器。";
inline constexpr std::string_view kCannotLocateCaptureDisplay = "无法定位截图显示器：{}";
inline constexpr std::string_view kCannotCaptureScreen = "无法捕获屏幕：{}";
inline constexpr std::string_view kCaptureEncoderEndedAbnormally = "截图编码线程异常退出。";

// Written to the standard error stream when the input hold's watchdog ends a
// capture the user did not end.
inline constexpr std::string_view kCaptureEndedPageGone =
    "capture ended: the pages' web process has gone";
inline constexpr std::string_view kCaptureEndedPageSilent =
    "capture ended: the pages' web process does not answer";
inline constexpr std::string_view kCaptureEndedOverlayLate =
    "capture ended: the overlay did not show in time";

// Selection.
inline constexpr std::string_view kCaptureViewportInvalid = "截图窗口尺寸无效。";
inline constexpr std::string_view kNoCurrentCapture = "当前没有截图。";
inline constexpr std::string_view kSelectionTooSmall = "截图区域太小。";
inline constexpr std::string_view kCapturePixelSizeInvalid = "截图像素尺寸无效。";
inline constexpr std::string_view kCapturePixelsGone = "当前截图像素已不可用。";
inline constexpr std::string_view kCapturePixelsIncomplete = "截图像素数据不完整。";
// The buffer cannot be taken as an image of the capture's size. The length
// check before it makes this unreachable with the program's own cropping; kept
// for a cropping library that refuses a buffer.
inline constexpr std::string_view kCannotReadCapturePixels = "无法读取当前截图像素。";
inline constexpr std::string_view kCaptureCachePathInvalid = "截图缓存路径无效。";
// The system refused to start the thread that writes the selection file.
inline constexpr std::string_view kCannotStartCaptureEncoder = "无法启动截图编码线程。";
// Written to the standard error stream; {} is the shell's error.
inline constexpr std::string_view kFailedToShowCaptureToolbar =
    "failed to show capture toolbar: {}";

// Clipboard commands.
inline constexpr std::string_view kNoTextToCopy = "没有可复制的文字。";
// The image is too large for a bitmap the clipboard can hold (over 4 GiB of pixels).
inline constexpr std::string_view kImageTooLargeForClipboard = "截图太大，无法复制到剪贴板。";

// Action panel hand-over and pending action.
inline constexpr std::string_view kUnsupportedActionMode = "不支持的操作模式。";
inline constexpr std::string_view kCannotRecordPendingAction = "无法记录当前截图操作。";
inline constexpr std::string_view kCannotReadPendingAction = "无法读取待处理操作。";
inline constexpr std::string_view kCannotRestorePendingAction = "无法恢复截图操作。";

// The AI commands whose services this build does not carry yet answer with this
// instead of leaving the page waiting.
inline constexpr std::string_view kAiFeatureNotAvailable = "AI 功能暂未开放，请稍后再试。";

// The dispatcher: a command whose body failed in an unforeseen way, and a
// task the system refused a thread for. Both still answer the page.
inline constexpr std::string_view kCommandFailedUnexpectedly = "操作意外失败，请重试。";
inline constexpr std::string_view kCannotStartTask = "无法启动后台任务，请重试。";

// Setup.
inline constexpr std::string_view kCannotInitAiConnection = "无法初始化 AI 连接：{}";
inline constexpr std::string_view kShortcutFormatInvalid = "快捷键格式无效：{}";
inline constexpr std::string_view kCannotRegisterShortcut = "无法注册快捷键 {}：{}";

// Start-up failures, written to the standard error stream before exit code 101.
inline constexpr std::string_view kCannotCreateContextThread =
    "unable to create thread with 8MiB stack: {}";
inline constexpr std::string_view kContextCreationFailed =
    "the generated application context failed during creation: {}";
inline constexpr std::string_view kFailedToBuildApp = "failed to build Kivo Rulo: {}";
inline constexpr std::string_view kFailedToSetupApp = "Failed to setup app: {}";

// The shell's own words.
inline constexpr std::string_view kWindowNotFound = "window not found";
// {} the argument key, {} the command, {} what is wrong with it.
inline constexpr std::string_view kInvalidCommandArgument =
    "invalid args `{}` for command `{}`: {}";
inline constexpr std::string_view kMissingRequiredKey = "missing required key";
inline constexpr std::string_view kExpectedString = "expected a string";
inline constexpr std::string_view kExpectedNumber = "expected a number";
inline constexpr std::string_view kExpectedStringOrNull = "expected a string or null";
inline constexpr std::string_view kExpectedChannel = "expected a channel";
inline constexpr std::string_view kExpectedRecord = "expected an object or an array";
// A task command that arrived before the application state was registered.
inline constexpr std::string_view kStateNotManaged = "state not managed for command `{}`";

// What the JSON reader of a selection request says. Only the "expected" parts
// are fixed by the record's name.
inline constexpr std::string_view kMissingField = "missing field `{}`";
inline constexpr std::string_view kDuplicateField = "duplicate field `{}`";
inline constexpr std::string_view kInvalidTypeExpectedNumber = "invalid type: {}, expected f64";
inline constexpr std::string_view kInvalidTypeExpectedSelection =
    "invalid type: {}, expected struct SelectionRequest";
inline constexpr std::string_view kInvalidLengthTooShort =
    "invalid length {}, expected struct SelectionRequest with 6 elements";
inline constexpr std::string_view kInvalidLengthTooLong =
    "invalid length {}, expected fewer elements in array";

// Fixed names of the program.
inline constexpr std::string_view kCaptureShortcut = "Ctrl+Shift+1";
inline constexpr std::string_view kToolbarShownEvent = "kivo-rulo://toolbar-shown";
// To the overlay page: the drag it took from the curtain ended outside its
// window as a click; its rectangle goes.
inline constexpr std::string_view kCurtainDragClearedEvent = "kivo-rulo://curtain-drag-cleared";
// To the settings page: a capture it did not start failed and the window is
// shown again for it; the page takes the text with take_capture_failure.
inline constexpr std::string_view kCaptureFailedEvent = "kivo-rulo://capture-failed";
inline constexpr std::string_view kCapturesFolder = "captures";

// Windows.
inline constexpr std::string_view kOverlayLabel = "overlay";
inline constexpr std::string_view kToolbarLabel = "toolbar";
inline constexpr std::string_view kActionLabel = "action";
inline constexpr std::string_view kSettingsLabel = "settings";
inline constexpr std::string_view kOverlayTitle = "Kivo Rulo Capture";
inline constexpr std::string_view kToolbarTitle = "Kivo Rulo";
inline constexpr std::string_view kActionTitle = "Kivo Rulo";
inline constexpr std::string_view kSettingsTitle = "Kivo Rulo 设置";
inline constexpr std::string_view kPageAddress = "index.html";
inline constexpr std::string_view kActionPageAddressPrefix = "index.html?mode=";

// Action modes.
inline constexpr std::string_view kModeAsk = "ask";
inline constexpr std::string_view kModeOcr = "ocr";

// Tray.
inline constexpr std::string_view kTrayIconId = "main";
inline constexpr std::string_view kTrayTooltip = "Kivo Rulo";
inline constexpr std::string_view kTrayCaptureId = "capture";
inline constexpr std::string_view kTrayCaptureText = "开始截图";
inline constexpr std::string_view kTraySettingsId = "settings";
inline constexpr std::string_view kTraySettingsText = "设置";
inline constexpr std::string_view kTrayQuitId = "quit";
inline constexpr std::string_view kTrayQuitText = "退出 Kivo Rulo";

}  // namespace kivo::shell
