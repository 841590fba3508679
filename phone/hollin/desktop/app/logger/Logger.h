#pragma once
// The user interface's log: one line per event, stamped in GMT, written in
// order on the serial queue "log" so that callers never wait for the disk.
// Every level is written.

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "phone/hollin/desktop/app/dispatch/DispatchQueue.h"

class Logger {
 public:
  enum class Status { info = 0, warning = 1, error = 2 };

  static Logger &shared();

  // Opens (appending) the file lines go to; false when it cannot be opened.
  // Until one is open, lines are dropped.
  bool open(const std::string &path);
  // Opens Logs/ui_log.txt in the data folder, making the folders.
  bool openDefault();
  void log(Status level, std::string_view tag, std::string_view function, std::string_view message);
  // Waits until every line given so far is written.
  void flush();

  // "yyyy-MM-dd HH:mm:ss.SSS" in GMT for a moment in microseconds since 1970.
  static std::string stamp(long long microseconds);
  static std::string line(const std::string &stamp, Status level, std::string_view tag,
                          std::string_view function, std::string_view message);

 private:
  Logger();
  SerialQueue queue_;
  std::mutex mutex_;
  FILE *file_ = nullptr;
};

// Text from outside (a reply, an error description) as a log line shows it:
// at most 64 KiB, cut at a character boundary, marked when cut.
std::string clipForLog(std::string_view text);

// Shorthands for the code that logs.
inline void logInfo(std::string_view tag, std::string_view function, std::string_view message) {
  Logger::shared().log(Logger::Status::info, tag, function, message);
}
inline void logWarning(std::string_view tag, std::string_view function, std::string_view message) {
  Logger::shared().log(Logger::Status::warning, tag, function, message);
}
inline void logError(std::string_view tag, std::string_view function, std::string_view message) {
  Logger::shared().log(Logger::Status::error, tag, function, message);
}
