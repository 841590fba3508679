#pragma once
// The user interface's logger pointed at a file of the test's own, and its
// lines read back split into level, tag, function and message. Lines of
// earlier tests are passed over: each capture starts a fresh file.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "phone/hollin/desktop/app/logger/Logger.h"

struct UiLogLine {
  int level = -1;
  std::string tag, function, message;
};

class UiLogCapture {
 public:
  UiLogCapture() {
    char dir[] = "/tmp/uilogcap.XXXXXX";
    if (mkdtemp(dir) != nullptr) folder_ = dir;
    Logger::shared().open((folder_ / "ui_log.txt").string());
  }
  ~UiLogCapture() {
    Logger::shared().flush();
    std::filesystem::remove_all(folder_);
  }
  UiLogCapture(const UiLogCapture &) = delete;
  UiLogCapture &operator=(const UiLogCapture &) = delete;

  // Every line written since the capture began (or since the last clear).
  std::vector<UiLogLine> lines() {
    Logger::shared().flush();
    std::ifstream f(folder_ / "ui_log.txt", std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    std::string all = s.str().substr(std::min(skip_, s.str().size()));
    std::vector<UiLogLine> out;
    // The stamp (23), two spaces, level (2), tag (15), function (45), each
    // field padded, then the message up to the next line's stamp.
    size_t at = 0;
    while (at < all.size()) {
      size_t next = at;
      do {
        next = all.find('\n', next);
        if (next == std::string::npos) next = all.size();
        else next++;
      } while (next < all.size() && !starts_with_stamp(all, next));
      std::string row = all.substr(at, next - at);
      if (!row.empty() && row.back() == '\n') row.pop_back();
      UiLogLine l;
      if (row.size() >= 23 + 2 + 2 + 2 + 15 + 2 + 45 + 2) {
        l.level = atoi(row.substr(25, 2).c_str());
        l.tag = trim(row.substr(29, 15));
        l.function = trim(row.substr(46, 45));
        l.message = row.substr(93);
      }
      out.push_back(l);
      at = next;
    }
    return out;
  }
  // Lines from here on only.
  void clear() {
    Logger::shared().flush();
    std::error_code ec;
    skip_ = std::filesystem::file_size(folder_ / "ui_log.txt", ec);
    if (ec) skip_ = 0;
  }
  // "level tag function | message" of each line but the actions' own
  // "Sending ECAPI" lines.
  std::vector<std::string> after_sending() {
    std::vector<std::string> out;
    for (const UiLogLine &l : lines())
      if (l.message.rfind("Sending ECAPI ", 0) != 0)
        out.push_back(std::to_string(l.level) + " " + l.tag + " " + l.function + " | " + l.message);
    return out;
  }
  std::string text() {
    std::string out;
    for (const UiLogLine &l : lines())
      out += std::to_string(l.level) + " " + l.tag + " " + l.function + " | " + l.message + "\n";
    return out;
  }

 private:
  static bool starts_with_stamp(const std::string &s, size_t at) {
    return at + 23 <= s.size() && s[at + 4] == '-' && s[at + 7] == '-' && s[at + 10] == ' ' && s[at + 13] == ':' &&
           s[at + 19] == '.';
  }
  static std::string trim(const std::string &s) {
    size_t a = s.find_first_not_of(' ');
    return a == std::string::npos ? "" : s.substr(a);
  }
  std::filesystem::path folder_;
  size_t skip_ = 0;
};
