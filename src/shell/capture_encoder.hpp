#pragma once
// The handle of the thread that writes a selection file. The thread's result
// travels through a promise: nothing escapes the thread body, so a body that
// fails abnormally is reported to whoever joins instead of ending the process.

#include <expected>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace kivo::shell {

class CaptureEncoder {
 public:
  using Result = std::expected<void, std::string>;
  using Body = std::function<Result()>;

  // Starts a thread running body. Fails with "无法启动截图编码线程。" when the
  // system refuses the thread; the body is dropped unrun then.
  static std::expected<CaptureEncoder, std::string> start(Body body);

  CaptureEncoder(CaptureEncoder&& other) noexcept = default;
  CaptureEncoder& operator=(CaptureEncoder&& other) noexcept;
  CaptureEncoder(const CaptureEncoder&) = delete;
  CaptureEncoder& operator=(const CaptureEncoder&) = delete;
  // A handle dropped without joining lets its thread finish on its own.
  ~CaptureEncoder();

  // Waits for the thread and answers its result; "截图编码线程异常退出。" when
  // the body ended by an exception instead of returning. Only the first call
  // waits; the handle is spent afterwards.
  Result join();

 private:
  CaptureEncoder(std::thread thread, std::future<Result> result)
      : thread_(std::move(thread)), result_(std::move(result)) {}

  std::thread thread_;
  std::future<Result> result_;
};

}  // namespace kivo::shell
