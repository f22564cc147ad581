// The plugin server's own log: one JSON object per line, in the shape the host parses from a
// plugin's stderr, plus the plain line left behind when serving fails.
#pragma once

#include <chrono>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tfplugin::plugin {

enum class LogLevel { kTrace, kDebug, kInfo, kWarn, kError };

using LogFields = std::vector<std::pair<std::string, std::string>>;

// One record: {"@level":…,"@message":…,"@timestamp":…,"@module":…, fields…} without the line
// feed. The timestamp is local time with microseconds and the zone offset ("Z" for UTC).
std::string FormatLogRecord(LogLevel level, std::string_view module, std::string_view message,
                            const LogFields& fields, std::chrono::system_clock::time_point now);

// Writes records to a file descriptor it does not own (normally a duplicate of the stderr the
// process started with, which stays put when fds 1 and 2 are redirected). Thread-safe: lines of
// concurrent callers never interleave. The descriptor must stay open while the logger is used.
class Logger {
 public:
  Logger(int fd, std::string module) : fd_(fd), module_(std::move(module)) {}

  void Log(LogLevel level, std::string_view message, const LogFields& fields = {}) const;

 private:
  int fd_;
  std::string module_;
  mutable std::mutex mu_;  // guards writes to fd_, so that each line is written whole
};

// "yyyy/mm/dd hh:mm:ss <message>\n" in local time: the line a failed serve leaves on stderr.
std::string FatalLogLine(std::string_view message, std::time_t now);

}  // namespace tfplugin::plugin
