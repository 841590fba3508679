#include "phone/hollin/desktop/app/logger/Logger.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "base/breakpad/breakpad.h"
#include "phone/common/datafolder/data_folder.h"
#include "phone/hollin/desktop/app/logger/UiCrash.h"

void (*Logger::afterWriteForTests)() = nullptr;

namespace {

// Set-up messages go to the standard output the process started with,
// which the supervisor logs.
void say(const std::string &text) {
  fputs(text.c_str(), stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

bool exists(const std::string &file) {
  struct stat st;
  return lstat(file.c_str(), &st) == 0;
}

// A folder closed to others: made 0700, an existing one tightened.
bool makeFolder(const std::string &folder) {
  std::string partial;
  size_t at = 0;
  while (at != std::string::npos) {
    at = folder.find('/', at + 1);
    partial = folder.substr(0, at);
    if (partial.empty()) continue;
    if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if ((st.st_mode & 07777) != 0700) chmod(folder.c_str(), 0700);
  return true;
}

bool createEmpty(const std::string &file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  close(fd);
  return true;
}

std::string rotatedName(const std::string &logs, int n) {
  return logs + (n == 0 ? std::string("ui_log.txt") : "ui_log." + std::to_string(n) + ".txt");
}

bool rotate(const std::string &logs) {
  for (int n = 3; n >= 0; n--) {
    const std::string source = rotatedName(logs, n), destination = rotatedName(logs, n + 1);
    if (!exists(source)) {
      say(source + " doesn't exist");
      continue;
    }
    bool ok = true;
    if (n == 3 && exists(destination)) ok = unlink(destination.c_str()) == 0;
    if (ok) ok = rename(source.c_str(), destination.c_str()) == 0;
    if (!ok) {
      say("Error renaming " + source);
      say("Error creating log file");
      return false;
    }
    say("Successfully renamed");
    if (n == 0 && !createEmpty(source)) {
      say("Error creating log file");
      return false;
    }
  }
  return true;
}

void escapeInto(std::string &out, std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7f) {
      out.push_back(c);
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\t') {
      out.append("\\t");
    } else {
      out.append("\\x");
      out.push_back(hex[u >> 4]);
      out.push_back(hex[u & 15]);
    }
  }
}

bool needsEscape(std::string_view text) {
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

std::string escaped(std::string_view text) {
  std::string out;
  if (!needsEscape(text)) return std::string(text);
  escapeInto(out, text);
  return out;
}

}  // namespace

Logger::Logger() : queue_("log") {}

Logger &Logger::shared() {
  // Never destroyed: threads may still log while the process ends.
  static Logger *logger = new Logger;
  return *logger;
}

void Logger::useDescriptor(int fd, bool owned) {
  queue_.sync([&] {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ >= 0 && ownsFd_) close(fd_);
    fd_ = fd;
    ownsFd_ = owned;
  });
}

bool Logger::open(const std::string &path) {
  // Not through a link: a log file that is a link may point anywhere.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  useDescriptor(fd, true);
  logFilePath_ = path;
  return true;
}

std::string Logger::applicationSupportDirectory() {
  path base;
  if (!path_init_base_dir(&base)) return "";
  char text[PATH_CHARS * 4];
  if (!path_cstr(&base, text, sizeof text)) return "";
  std::string out = text;
  if (out.empty()) return out;
  if (out.back() != '/') out.push_back('/');
  return out;
}

bool Logger::setUpLogFile(bool toStderr, const std::string &appFolder, bool installCrashCapture) {
  if (toStderr) {
    useDescriptor(STDERR_FILENO, false);
    logFilePath_.clear();
    say("Logging to StdErr");
    queue_.sync([this] {
      std::lock_guard<std::mutex> lock(mutex_);
      (void)!write(fd_, "\n\n", 2);
    });
    return true;
  }
  struct stat st;
  if (appFolder.empty()) {
    say("Cannot get Application Support Directory. Exiting");
    return false;
  }
  const std::string logs = appFolder + "Logs/";
  if (stat(appFolder.c_str(), &st) == 0) makeFolder(appFolder);
  say("Logs directory is " + logs);
  if (stat(logs.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    say("Logs directory does not exist");
    if (!makeFolder(logs)) {
      say("Failed to create log directory. Exiting");
      return false;
    }
  } else {
    makeFolder(logs);
  }
  const std::string file = logs + "ui_log.txt";
  if (!exists(file)) {
    if (!createEmpty(file)) {
      say("Error creating log file");
      return false;
    }
  } else if (lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    // Something other than a file in the log's place: nothing is moved,
    // and the open below refuses it.
  } else if (st.st_size <= rotateAbove) {
    say("File size insufficient to rotate logs");
  } else if (!rotate(logs)) {
    return false;
  }
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) close(fd);
    say("Failed to open log file. Exiting");
    return false;
  }
  useDescriptor(fd, false);
  logFilePath_ = file;
  // Whatever the process or its libraries print lands in the same file.
  int out = ::open(file.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW);
  if (out >= 0) {
    fflush(stdout);
    fflush(stderr);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    close(out);
  }
  if (installCrashCapture) {
    say("Setting up breakpad at " + appFolder);
    say("OCR reasons will be uploaded to " + appFolder + "ocr_reason.txt");
    ui_crash_set_reason_path((appFolder + "ocr_reason.txt").c_str());
    ui_crash_set_log_file(fd);
    qz_breakpad_install(ui_crash_callback, appFolder.c_str());
  }
  say("Logging to " + file);
  queue_.sync([this] {
    std::lock_guard<std::mutex> lock(mutex_);
    (void)!write(fd_, "\n\n", 2);
  });
  return true;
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
  const std::string tag_text = escaped(tag), function_text = escaped(function);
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
  if (needsEscape(message)) escapeInto(out, message);
  else out.append(message);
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
    if (fd_ < 0) return;
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = write(fd_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (afterWriteForTests) afterWriteForTests();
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
