/*
 * Builds log lines as text and writes the JSON ones to a descriptor. Logger::Log takes the current
 * time, has FormatLogRecord turn level, module, message and fields into one JSON object, then
 * appends the line feed and writes under the mutex. FatalLogLine stands apart: it returns a plain
 * line and leaves the writing to its caller.
 */
#include "plugin/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/io.h"

namespace tfplugin::plugin {
namespace {

const char* LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kTrace:
      return "trace";
    case LogLevel::kDebug:
      return "debug";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kWarn:
      return "warn";
    case LogLevel::kError:
      return "error";
  }
  return "info";
}

std::string Timestamp(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  std::time_t seconds = system_clock::to_time_t(now);
  auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
  if (micros < 0) micros += 1000000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  char zone[32];
  // Seconds east of UTC. The sign is taken off before dividing, so that hours and minutes both
  // print without one: -12600 gives '-', 12600 / 3600 = 3 and 1800 / 60 = 30, hence "-03:30".
  long offset = local.tm_gmtoff;
  if (offset == 0) {
    std::snprintf(zone, sizeof zone, "Z");
  } else {
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, offset / 3600, (offset % 3600) / 60);
  }
  char fraction[16];
  std::snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>(micros));
  return std::string(date) + fraction + zone;
}

}  // namespace

std::string FormatLogRecord(LogLevel level, std::string_view module, std::string_view message,
                            const LogFields& fields, std::chrono::system_clock::time_point now) {
  nlohmann::ordered_json record;
  record["@level"] = LevelName(level);
  record["@message"] = std::string(message);
  record["@timestamp"] = Timestamp(now);
  record["@module"] = std::string(module);
  // Assignment by key: a field named like an earlier one, "@level" included, replaces that value
  // and keeps its place in the order.
  for (const auto& [key, value] : fields) record[key] = value;
  // Messages may carry bytes from anywhere; a log line must never throw.
  return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void Logger::Log(LogLevel level, std::string_view message, const LogFields& fields) const {
  // Formatted before the lock is taken, so callers wait for each other only while writing; lines
  // may therefore land slightly out of timestamp order.
  std::string line =
      FormatLogRecord(level, module_, message, fields, std::chrono::system_clock::now());
  line += '\n';
  std::lock_guard lock(mu_);
  base::WriteAll(fd_, line);  // nowhere left to report a failing log
}

std::string FatalLogLine(std::string_view message, std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::string line = stamp;
  line += ' ';
  // Copied unescaped, so a line feed inside the message splits the output into several lines.
  line.append(message);
  line += '\n';
  return line;
}

}  // namespace tfplugin::plugin
