#include "phone/hollin/desktop/app/logger/Logger.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <ctime>

#include "phone/common/datafolder/data_folder.h"

Logger::Logger() : queue_("log") {}

Logger &Logger::shared() {
  // Never destroyed: threads may still log while the process ends.
  static Logger *logger = new Logger;
  return *logger;
}

bool Logger::open(const std::string &path) {
  // Not through a link: a log file that is a link may point anywhere.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  FILE *file = fdopen(fd, "a");
  if (file == nullptr) {
    close(fd);
    return false;
  }
  queue_.sync([&] {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ != nullptr) fclose(file_);
    file_ = file;
  });
  return true;
}

bool Logger::openDefault() {
  path logs;
  if (!data_folder_make_logs(&logs) || path_append_c(&logs, "ui_log.txt") != ERROR_SUCCESS) return false;
  char text[PATH_CHARS * 4];
  path_cstr(&logs, text, sizeof text);
  return open(text);
}

std::string Logger::stamp(long long microseconds) {
  time_t seconds = static_cast<time_t>(microseconds / 1000000);
  tm parts{};
  gmtime_r(&seconds, &parts);
  char text[40];
  size_t n = strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  snprintf(text + n, sizeof text - n, ".%03lld", (microseconds % 1000000) / 1000);
  return text;
}

std::string Logger::line(const std::string &stamp, Status level, std::string_view tag, std::string_view function,
                         std::string_view message) {
  const std::string tag_text(tag), function_text(function);
  char head[256];
  int n = snprintf(head, sizeof head, "%-18s  %2d  %15s  %45s  ", stamp.c_str(), static_cast<int>(level),
                   tag_text.c_str(), function_text.c_str());
  std::string out(head, n > 0 ? std::min<size_t>(static_cast<size_t>(n), sizeof head - 1) : 0);
  // Longer tags or names than the buffer holds are rare; keep them whole.
  if (n >= static_cast<int>(sizeof head)) {
    out = stamp;
    out.append("  ").append(std::to_string(static_cast<int>(level))).append("  ");
    out.append(tag_text).append("  ").append(function_text).append("  ");
  }
  out.append(message);
  out.push_back('\n');
  return out;
}

void Logger::log(Status level, std::string_view tag, std::string_view function, std::string_view message) {
  timeval now{};
  gettimeofday(&now, nullptr);
  // The line is made here: the views need not outlive the call.
  std::string text = line(stamp(now.tv_sec * 1000000LL + now.tv_usec), level, tag, function, message);
  queue_.async([this, text = std::move(text)] {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ == nullptr) return;
    fwrite(text.data(), 1, text.size(), file_);
    fflush(file_);
  });
}

void Logger::flush() { queue_.drain(); }

std::string clipForLog(std::string_view text) {
  constexpr size_t limit = 64 * 1024;
  if (text.size() <= limit) return std::string(text);
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut--;
  return std::string(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes)";
}
