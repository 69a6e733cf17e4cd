#include "shell/capture_encoder.hpp"

#include <system_error>

#include "shell/messages.hpp"

namespace kivo::shell {

std::expected<CaptureEncoder, std::string> CaptureEncoder::start(Body body) {
  std::promise<Result> promise;
  std::future<Result> result = promise.get_future();
  try {
    std::thread thread([promise = std::move(promise), body = std::move(body)]() mutable noexcept {
      try {
        promise.set_value(body());
      } catch (...) {
        try {
          promise.set_exception(std::current_exception());
        } catch (...) {
          // The promise is already satisfied; the joiner sees its value.
        }
      }
    });
    return CaptureEncoder(std::move(thread), std::move(result));
  } catch (const std::system_error&) {
    return std::unexpected(std::string(kCannotStartCaptureEncoder));
  }
}

CaptureEncoder& CaptureEncoder::operator=(CaptureEncoder&& other) noexcept {
  if (this != &other) {
    if (thread_.joinable()) thread_.detach();
    thread_ = std::move(other.thread_);
    result_ = std::move(other.result_);
  }
  return *this;
}

CaptureEncoder::~CaptureEncoder() {
  if (thread_.joinable()) thread_.detach();
}

CaptureEncoder::Result CaptureEncoder::join() {
  if (thread_.joinable()) thread_.join();
  if (!result_.valid()) return {};
  try {
    return result_.get();
  } catch (...) {
    // The body threw, or ended without a result (a broken promise).
    return std::unexpected(std::string(kCaptureEncoderEndedAbnormally));
  }
}

}  // namespace kivo::shell
