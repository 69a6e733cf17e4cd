#pragma once
// Every fixed text of the account side. The settings view shows them as they
// are and the AI side sorts them by their words ("登录已失效", "请先登录",
// "网络", "连接"), so they are compared byte for byte in the tests.

#include <string_view>

namespace kivo::auth {

// Session store.
inline constexpr std::string_view kInitClientFailed = "无法初始化云端连接：{}";
inline constexpr std::string_view kCredentialStoreUnavailable = "无法访问 Windows 凭据管理器：{}";
inline constexpr std::string_view kCredentialSaveFailed = "无法安全保存登录状态：{}";
inline constexpr std::string_view kCredentialClearFailed = "无法清除登录凭据：{}";
inline constexpr std::string_view kSessionUpdateFailed = "无法更新登录状态。";
inline constexpr std::string_view kSessionUnavailable = "登录状态暂时不可用。";
// The credential store's own description of a secret over the size limit,
// filled with kSecretTooLongAttribute and kMaxSecretBytes.
inline constexpr std::string_view kSecretTooLong =
    "Attribute '{}' is longer than platform limit of {} chars";
inline constexpr std::string_view kSecretTooLongAttribute = "password encoded as UTF-16";

// Input checks.
inline constexpr std::string_view kPhoneInvalid = "请输入 11 位手机号。";
inline constexpr std::string_view kCodeInvalid = "请输入 6 位验证码。";
inline constexpr std::string_view kPasswordMissing = "请输入密码。";

// Cloud replies.
inline constexpr std::string_view kConnectFailed = "暂时无法连接 Kivo，请检查网络后重试。";
inline constexpr std::string_view kLoginFailedStatus = "登录失败（{}）。";
inline constexpr std::string_view kSmsSendUnauthorized = "验证码发送失败。";
inline constexpr std::string_view kSmsLoginUnauthorized = "验证码错误或已过期。";
inline constexpr std::string_view kPasswordLoginUnauthorized = "手机号或密码不正确。";
inline constexpr std::string_view kUnrecognizedVerification = "Kivo 返回了无法识别的验证码信息。";
inline constexpr std::string_view kUnrecognizedLogin = "Kivo 返回了无法识别的登录信息。";
inline constexpr std::string_view kRequiresRegistration =
    "该手机号尚未注册，请先使用已有 Kivo 账号。";

// Token refresh.
inline constexpr std::string_view kSessionExpired = "登录已失效，请重新登录。";
inline constexpr std::string_view kNotSignedIn = "请先登录 Kivo。";
inline constexpr std::string_view kRefreshNetworkFailed =
    "暂时无法刷新登录状态，请检查网络后重试。";
// A refresh whose caller gave up (the AI request was cancelled) while it
// waited; the caller reports its own cancellation, this text only keeps the
// result well-formed.
inline constexpr std::string_view kRefreshCancelled = "已取消刷新登录状态。";

// An SMS code or sign-in request cut short because the program quits; no
// page is left to show it, the text only keeps the result well-formed.
inline constexpr std::string_view kAccountRequestCancelled = "已取消账号请求。";

// What the sign-in requests send besides the user's input.
inline constexpr std::string_view kDeviceName = "Kivo Rulo";
inline constexpr std::string_view kPlatformName = "windows";

}  // namespace kivo::auth
