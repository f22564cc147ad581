// A monotonic clock that a test moves by hand.
#pragma once

#include <atomic>
#include <chrono>

namespace twtest {

// Starts far from the clock's epoch so that subtracting a margin never goes below it. Safe to
// read from many threads while one thread advances it.
struct FakeClock {
  std::atomic<std::chrono::steady_clock::duration::rep> offset{0};
  std::chrono::steady_clock::time_point base =
      std::chrono::steady_clock::time_point() + std::chrono::hours(1000);
  std::chrono::steady_clock::time_point now() const {
    return base + std::chrono::steady_clock::duration(offset.load());
  }
  void Advance(std::chrono::steady_clock::duration d) { offset += d.count(); }
};

}  // namespace twtest
