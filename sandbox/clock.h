// Wall-clock source for the emulator: token expiry and creation timestamps read it, so tests can
// move time forward instead of sleeping.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

namespace tidewarden::sandbox {

// Source of the current wall-clock time. Implementations must be safe to call from any thread.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
};

// The real system clock. Stateless; one shared instance is enough.
class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::now();
  }
  // A process-wide instance for callers that inject no clock of their own.
  static SystemClock& Instance();
};

// A clock that moves only when told. Thread-safe: a test may advance it while the server's
// threads read it.
class FakeClock final : public Clock {
 public:
  // Starts at 2024-01-01T00:00:00Z unless given another instant.
  FakeClock();
  explicit FakeClock(std::chrono::system_clock::time_point start) : now_(start) {}

  std::chrono::system_clock::time_point Now() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }
  void Advance(std::chrono::system_clock::duration d) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += d;
  }
  void Set(std::chrono::system_clock::time_point t) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ = t;
  }

 private:
  mutable std::mutex mu_;  // guards now_
  std::chrono::system_clock::time_point now_;
};

// "2024-01-01T00:00:00Z": UTC, whole seconds.
std::string FormatRfc3339(std::chrono::system_clock::time_point t);

}  // namespace tidewarden::sandbox
