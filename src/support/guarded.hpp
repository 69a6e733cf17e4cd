#pragma once
// Guarded<T>: a value behind a mutex whose lock "breaks" for good when a holder
// fails while holding it. The program's state locks must not hand out a value
// that a failed holder may have left half-changed, so a guard destroyed during
// stack unwinding marks the lock broken, and every later lock() reports it for
// the rest of the run.

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <utility>

namespace kivo::support {

// The result of locking a broken Guarded<T>: the value is not reachable any more.
struct LockBroken {};

template <typename T>
class Guarded {
 public:
  // Exclusive access to the value while it lives. Movable, not copyable.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          uncaught_at_start_(other.uncaught_at_start_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    // Released during unwinding (more exceptions in flight than when it was
    // taken) means the holder failed with the value in an unknown state.
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > uncaught_at_start_) {
        owner_->broken_.store(true, std::memory_order_release);
      }
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    T& value() const { return owner_->value_; }

   private:
    friend class Guarded;
    Guard(Guarded* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), uncaught_at_start_(std::uncaught_exceptions()) {}

    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int uncaught_at_start_;
  };

  // The value is built in place from args.
  template <typename... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Waits for the lock. A broken lock is released again at once and reported as
  // LockBroken; otherwise the guard gives access until it is destroyed.
  std::expected<Guard, LockBroken> lock() {
    std::unique_lock<std::mutex> held(mutex_);
    if (broken_.load(std::memory_order_acquire)) {
      return std::unexpected(LockBroken{});
    }
    return Guard(this, std::move(held));
  }

  // Moves the value out, leaving a value-initialised T in its place (for
  // optional slots: "take the session out, leave none").
  std::expected<T, LockBroken> take() requires std::is_default_constructible_v<T> &&
      std::is_move_assignable_v<T> {
    auto guard = lock();
    if (!guard) return std::unexpected(guard.error());
    return std::exchange(**guard, T{});
  }

  // Whether a holder has failed while holding the lock (no waiting).
  bool is_broken() const { return broken_.load(std::memory_order_acquire); }

  // Breaks the lock on purpose, as a failed holder would; for tests. Safe to
  // call while a guard is held.
  void break_for_test() { broken_.store(true, std::memory_order_release); }

 private:
  std::mutex mutex_;
  std::atomic<bool> broken_{false};
  T value_;
};

}  // namespace kivo::support
