/*
 * Supplies the process-wide system clock, the fake clock's default starting instant and the UTC
 * timestamp text.
 */
#include "sandbox/clock.h"

#include <ctime>

namespace tidewarden::sandbox {

SystemClock& SystemClock::Instance() {
  static SystemClock clock;
  return clock;
}

FakeClock::FakeClock()
    : now_(std::chrono::system_clock::time_point(std::chrono::seconds(1704067200))) {}

std::string FormatRfc3339(std::chrono::system_clock::time_point t) {
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  // gmtime_r fills the local tm, so threads that format at once share no buffer.
  gmtime_r(&secs, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return out;
}

}  // namespace tidewarden::sandbox
