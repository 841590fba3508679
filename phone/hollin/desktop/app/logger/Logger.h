#pragma once
// The user interface's log: one line per event, stamped in GMT, written in
// order on the serial queue "log" so that callers never wait for the disk.
// Every level is written. Each line is one write(2) on a raw descriptor:
// nothing waits in a buffer, so a crash loses only the lines still queued
// and the crash handler needs no stream lock.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "phone/hollin/desktop/app/dispatch/DispatchQueue.h"

class Logger {
 public:
  enum class Status { info = 0, warning = 1, error = 2 };

  // What a test adds to the writes; the process's logger has none.
  struct Seams {
    // Runs on the log queue right after a line's write, while the write's
    // lock is held.
    std::function<void()> afterWrite;
  };

  static Logger &shared();
  // The process logs through shared(); a test may make one of its own.
  explicit Logger(Seams seams = {});
  Logger(const Logger &) = delete;
  Logger &operator=(const Logger &) = delete;

  // Opens (appending) the file lines go to; false when it cannot be opened.
  // Until one is open, lines are dropped.
  bool open(const std::string &path);
  // The start-up set-up: with toStderr, lines go to standard error and
  // nothing else happens; otherwise the Logs folder under appFolder (which
  // ends in "/") is made, ui_log.txt rotated when above 3,000,000 bytes,
  // opened, standard output and error sent to it, and crash capture
  // installed with its dumps in appFolder. Progress and failures are
  // printed to the standard output the process started with; false on a
  // failure, after which the program ends with exitLogFailed.
  bool setUpLogFile(bool toStderr, const std::string &appFolder, bool installCrashCapture = true);
  // The data folder as the core has it, "…/Quorvane/Quorvane/"; empty when
  // the user has no home.
  static std::string applicationSupportDirectory();
  static constexpr int exitLogFailed = 43;
  static constexpr long long rotateAbove = 3000000;

  void log(Status level, std::string_view tag, std::string_view function, std::string_view message);
  // Waits until every line given so far is written.
  void flush();
  // The file the lines go to; empty with standard error or none.
  const std::string &logFilePath() const { return logFilePath_; }

  // "yyyy-MM-dd HH:mm:ss.SSS" in GMT for a moment in microseconds since 1970.
  static std::string stamp(long long microseconds);
  // Control characters of the tag, function and message are written as
  // escapes, so that text from the network cannot start a line of its own.
  static std::string line(const std::string &stamp, Status level, std::string_view tag,
                          std::string_view function, std::string_view message);

 private:
  void useDescriptor(int fd, bool owned);
  SerialQueue queue_;
  std::mutex mutex_;
  int fd_ = -1;
  bool ownsFd_ = false;
  std::string logFilePath_;
  Seams seams_;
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
