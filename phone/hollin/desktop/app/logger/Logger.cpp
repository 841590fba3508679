/*
 * Formats log lines on the caller's thread and writes them from a queue, so that logging costs the
 * caller no file access. setUpLogFile picks the target: standard error, or ui_log.txt in a private
 * folder, rotated when it has grown too large and then also given to the process's own output.
 * log() measures a line, builds it in one block and hands that to the queue's job, which writes
 * and frees it. The descriptor is changed and used under mutex_, and lines that find it negative
 * are dropped.
 */
#include "phone/hollin/desktop/app/logger/Logger.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/breakpad/breakpad.h"
#include "phone/common/datafolder/data_folder.h"
#include "phone/hollin/desktop/app/logger/UiCrash.h"

namespace {

// Set-up messages go to the standard output the process started with,
// which the supervisor logs.
void say(const std::string &text) {
  // Flushed at once, so that a message goes where standard output points now and not where
  // setUpLogFile may point it later.
  fputs(text.c_str(), stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

bool exists(const std::string &file) {
  struct stat st;
  // lstat does not follow links, so a link that leads nowhere still counts as something in the
  // way.
  return lstat(file.c_str(), &st) == 0;
}

// A folder closed to others: made 0700, an existing one tightened.
bool makeFolder(const std::string &folder) {
  std::string partial;
  size_t at = 0;
  while (at != std::string::npos) {
    // Makes one level after another: "/a/b/" gives "/a", "/a/b" and "/a/b/". Starting at + 1 skips
    // the leading slash.
    at = folder.find('/', at + 1);
    partial = folder.substr(0, at);
    if (partial.empty()) continue;
    // EEXIST also comes back for a plain file of that name; the directory check below catches it.
    if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // mkdir's mode is cut by the umask and an existing folder has a mode of its own, so the exact
  // one is set here.
  if ((st.st_mode & 07777) != 0700) chmod(folder.c_str(), 0700);
  return true;
}

bool createEmpty(const std::string &file) {
  // O_EXCL makes this fail when the name is taken, even by a link, so nothing existing is opened
  // or emptied.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// 0 is the current log, "ui_log.txt"; 2 is "ui_log.2.txt".
std::string rotatedName(const std::string &logs, int n) {
  return logs + (n == 0 ? std::string("ui_log.txt") : "ui_log." + std::to_string(n) + ".txt");
}

bool rotate(const std::string &logs) {
  // Oldest first: 3 moves to 4, then 2 to 3, 1 to 2 and the current log to 1. The other way round,
  // each rename would overwrite an older log before it had moved on.
  for (int n = 3; n >= 0; n--) {
    const std::string source = rotatedName(logs, n), destination = rotatedName(logs, n + 1);
    if (!exists(source)) {
      say(source + " doesn't exist");
      continue;
    }
    bool ok = true;
    // Just the last name can still be taken, as the others were vacated by the previous step. What
    // it held is given up.
    if (n == 3 && exists(destination)) ok = unlink(destination.c_str()) == 0;
    if (ok) ok = rename(source.c_str(), destination.c_str()) == 0;
    if (!ok) {
      say("Error renaming " + source);
      say("Error creating log file");
      return false;
    }
    say("Successfully renamed");
    // setUpLogFile opens the log without O_CREAT, so the emptied place has to be filled again.
    if (n == 0 && !createEmpty(source)) {
      say("Error creating log file");
      return false;
    }
  }
  return true;
}

// Control characters become escapes, so that text from the network cannot
// start a line of its own.
size_t escapedSize(std::string_view text) {
  size_t n = text.size();
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable.
    if (u >= 0x20 && u != 0x7f) continue;
    // The extra bytes beyond the character itself: a line feed becomes two characters, an escape
    // byte the four of "\x1b". This has to agree with escapeInto, which writes without a bound.
    n += (c == '\n' || c == '\r' || c == '\t') ? 1 : 3;
  }
  return n;
}

// Returns the end of what it wrote; out needs room for escapedSize(text) bytes.
char *escapeInto(char *out, std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7f) {
      *out++ = c;
    } else if (c == '\n' || c == '\r' || c == '\t') {
      *out++ = '\\';
      *out++ = c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
    } else {
      *out++ = '\\';
      *out++ = 'x';
      *out++ = hex[u >> 4];
      *out++ = hex[u & 15];
    }
  }
  return out;
}

// The line as "%-18s  %2d  %15s  %45s  %s\n" writes it, the last three
// escaped; wider values are written whole. The caller's thread pays for
// each line, so it is measured first and written once, without printf.
struct LineLayout {
  // Views of the caller's text, so a layout must not outlive it.
  std::string_view stamp, tag, function, message;
  int level;
  size_t tagSize, functionSize, messageSize;

  LineLayout(std::string_view stamp, int level, std::string_view tag, std::string_view function,
             std::string_view message)
      : stamp(stamp), tag(tag), function(function), message(message), level(level),
        tagSize(escapedSize(tag)), functionSize(escapedSize(function)), messageSize(escapedSize(message)) {}

  // Exactly what write() fills, final line feed included. With a 23-character stamp, tag "net",
  // function "send" and message "ok" that is 23 + 2 + 2 + 2 + 15 + 2 + 45 + 2 + 2 + 1 = 96. A
  // change to one needs the same change in the other.
  size_t size() const {
    return std::max<size_t>(stamp.size(), 18) + 2 + 2 + 2 + std::max<size_t>(tagSize, 15) + 2 +
           std::max<size_t>(functionSize, 45) + 2 + messageSize + 1;
  }

  // Aligns to the right by the escaped length: "net" in a width of 15 gets 12 spaces before it.
  static char *padded(char *out, std::string_view text, size_t escaped, size_t width) {
    if (escaped < width) {
      memset(out, ' ', width - escaped);
      out += width - escaped;
    }
    return escapeInto(out, text);
  }

  // Fills size() bytes and adds no NUL.
  void write(char *out) const {
    memcpy(out, stamp.data(), stamp.size());
    out += stamp.size();
    if (stamp.size() < 18) {
      memset(out, ' ', 18 - stamp.size());
      out += 18 - stamp.size();
    }
    const int digits = level < 0 ? -level : level;
    out[0] = ' ';
    out[1] = ' ';
    // The level takes two characters, as size() counts on: 7 gives " 7", 12 gives "12" and -3
    // gives "-3".
    out[2] = level < 0 ? '-' : digits >= 10 ? static_cast<char>('0' + digits / 10 % 10) : ' ';
    out[3] = static_cast<char>('0' + digits % 10);
    out[4] = ' ';
    out[5] = ' ';
    out = padded(out + 6, tag, tagSize, 15);
    *out++ = ' ';
    *out++ = ' ';
    out = padded(out, function, functionSize, 45);
    *out++ = ' ';
    *out++ = ' ';
    out = escapeInto(out, message);
    *out = '\n';
  }
};

// "yyyy-MM-dd HH:mm:ss.SSS" in GMT into text (24 bytes with the NUL); the
// part up to the seconds is formatted once a second per thread.
size_t stampInto(char *text, long long microseconds) {
  // Kept per thread, so the cached second needs no lock.
  thread_local time_t lastSecond = -1;
  thread_local char lastText[24];
  const time_t seconds = static_cast<time_t>(microseconds / 1000000);
  if (seconds != lastSecond) {
    tm parts{};
    gmtime_r(&seconds, &parts);
    if (strftime(lastText, sizeof lastText, "%Y-%m-%d %H:%M:%S", &parts) != 19) return 0;
    lastSecond = seconds;
  }
  memcpy(text, lastText, 19);
  // The digits are written with leading zeros: 45678 microseconds past the second are 45
  // milliseconds, ".045".
  const int millis = static_cast<int>((microseconds % 1000000) / 1000);
  text[19] = '.';
  text[20] = static_cast<char>('0' + millis / 100);
  text[21] = static_cast<char>('0' + millis / 10 % 10);
  text[22] = static_cast<char>('0' + millis % 10);
  text[23] = '\0';
  return 23;
}

}  // namespace

Logger::Logger(Seams seams) : queue_("log"), seams_(std::move(seams)) {}

Logger &Logger::shared() {
  // Never destroyed: threads may still log while the process ends.
  static Logger *logger = new Logger;
  return *logger;
}

// Owned tells whether the next change closes this descriptor. The change runs through the queue
// and under the lock, so the old one is not closed in the middle of a line.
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
  // Set after the switch, so a failed open leaves both the old path and the old descriptor in use.
  logFilePath_ = path;
  return true;
}

// Empty on failure, otherwise ending in a slash, which setUpLogFile needs because it appends names
// directly.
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

// Returns false as soon as a step fails, before the descriptor or the path has been changed;
// messages tell how far it came.
bool Logger::setUpLogFile(bool toStderr, const std::string &appFolder, bool installCrashCapture) {
  if (toStderr) {
    // Standard error belongs to the process, so it is not marked as owned.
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
  // An existing application folder is tightened; a missing one is made below, as a parent of the
  // logs folder.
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
  // Without O_CREAT, since the file exists by now. The type is checked again on the opened
  // descriptor, because the path could have changed since the lstat above.
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) close(fd);
    say("Failed to open log file. Exiting");
    return false;
  }
  // Not owned, so a later change of target leaves it open: the crash capture below is given this
  // same descriptor.
  useDescriptor(fd, false);
  logFilePath_ = file;
  // Whatever the process or its libraries print lands in the same file.
  int out = ::open(file.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW);
  if (out >= 0) {
    // Text still buffered belongs to the old output and would otherwise end up in the log.
    fflush(stdout);
    fflush(stderr);
    // Both descriptors on the file append, so printed text and log lines do not overwrite each
    // other. From here on say() writes into the log as well.
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    close(out);
  }
  if (installCrashCapture) {
    say("Setting up breakpad at " + appFolder);
    say("OCR reasons will be uploaded to " + appFolder + "ocr_reason.txt");
    // The path and the descriptor are handed over before the callback is installed, so that a
    // crash right afterwards finds them set.
    ui_crash_set_reason_path((appFolder + "ocr_reason.txt").c_str());
    ui_crash_set_log_file(fd);
    qz_breakpad_install(ui_crash_callback, appFolder.c_str());
  }
  say("Logging to " + file);
  // Blank lines set this run apart from the text already in the file.
  queue_.sync([this] {
    std::lock_guard<std::mutex> lock(mutex_);
    (void)!write(fd_, "\n\n", 2);
  });
  return true;
}

std::string Logger::stamp(long long microseconds) {
  char text[24];
  return std::string(text, stampInto(text, microseconds));
}

// The same layout log() writes, as a string, line feed included.
std::string Logger::line(const std::string &stamp, Status level, std::string_view tag, std::string_view function,
                         std::string_view message) {
  const LineLayout layout(stamp, static_cast<int>(level), tag, function, message);
  std::string out(layout.size(), '\0');
  layout.write(out.data());
  return out;
}

void Logger::log(Status level, std::string_view tag, std::string_view function, std::string_view message) {
  timeval now{};
  gettimeofday(&now, nullptr);
  char stampText[24];
  const size_t stampSize = stampInto(stampText, now.tv_sec * 1000000LL + now.tv_usec);
  // The line is made here: the views need not outlive the call. It goes to
  // the queue as one block holding its size, so that a line costs one
  // allocation and the job is small enough to travel without another.
  const LineLayout layout(std::string_view(stampText, stampSize), static_cast<int>(level), tag, function, message);
  const size_t size = layout.size();
  char *block = static_cast<char *>(malloc(sizeof size + size));
  // Out of memory loses this line; the caller carries on.
  if (block == nullptr) return;
  memcpy(block, &size, sizeof size);
  layout.write(block + sizeof size);
  // The job now owns the block and frees it. It finds the length in front and the text right
  // behind it.
  queue_.async([this, block] {
    size_t total;
    memcpy(&total, block, sizeof total);
    const char *text = block + sizeof total;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      size_t done = 0;
      // write may take just part of a line, so the rest is tried again. An interrupted call is
      // repeated; another error gives up what remains of this line.
      while (fd_ >= 0 && done < total) {
        ssize_t n = write(fd_, text + done, total - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      // Called with mutex_ held, so it must not lead back into useDescriptor, which takes the same
      // lock.
      if (fd_ >= 0 && seams_.afterWrite) seams_.afterWrite();
    }
    free(block);
  });
}

// log() returns before its line is written, so whoever wants to read the file calls this first.
void Logger::flush() { queue_.drain(); }

std::string clipForLog(std::string_view text) {
  constexpr size_t limit = 64 * 1024;
  if (text.size() <= limit) return std::string(text);
  // Steps back while the first byte to be dropped continues a UTF-8 character. If a three-byte
  // character starts at 65535, the cut moves from 65536 to 65535 and the character is left out
  // whole.
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut--;
  // Gives the full length, so 70000 bytes end in "... (70000 bytes)"; the note comes on top of the
  // limit.
  return std::string(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes)";
}
