#pragma once
// A recording URL handler for the user interface's tests: temporary XDG
// folders in which one desktop entry is the default handler of every scheme
// a test names (and $BROWSER), so that whatever the desktop's opener
// (xdg-open) is handed is written to a file instead of reaching a browser or
// mail program. The variables are restored when the recorder goes.

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

class UrlRecorder {
 public:
  explicit UrlRecorder(const std::vector<std::string> &schemes) {
    namespace fs = std::filesystem;
    fs::path dir = folder_.path;
    fs::create_directories(dir / "data" / "applications");
    fs::create_directories(dir / "config");
    fs::path handler = dir / "record-url";
    std::ofstream(handler) << "#!/usr/bin/python3\nimport sys\nwith open(" << quoted(record_path().string())
                           << ", 'a') as f:\n    for a in sys.argv[1:]: f.write(a + '\\n')\n";
    chmod(handler.c_str(), 0700);
    std::ofstream(dir / "data" / "applications" / "qz-url-recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=URL recorder\nExec=" << handler.string()
        << " %u\nNoDisplay=true\n";
    std::ofstream list(dir / "config" / "mimeapps.list");
    list << "[Default Applications]\n";
    for (const std::string &s : schemes) list << "x-scheme-handler/" << s << "=qz-url-recorder.desktop\n";
    list.close();
    set("XDG_DATA_HOME", (dir / "data").string());
    set("XDG_DATA_DIRS", (dir / "data").string());
    set("XDG_CONFIG_HOME", (dir / "config").string());
    set("XDG_CONFIG_DIRS", (dir / "config").string());
    set("BROWSER", handler.string());
    unset("XDG_CURRENT_DESKTOP");
    unset("DESKTOP_SESSION");
    unset("KDE_FULL_SESSION");
    unset("GNOME_DESKTOP_SESSION_ID");
  }
  ~UrlRecorder() {
    for (const auto &[name, old] : saved_) {
      if (old.second) setenv(name.c_str(), old.first.c_str(), 1);
      else unsetenv(name.c_str());
    }
  }
  UrlRecorder(const UrlRecorder &) = delete;
  UrlRecorder &operator=(const UrlRecorder &) = delete;

  // Every URL handed over so far, in order.
  std::vector<std::string> urls() const {
    std::ifstream f(record_path());
    std::vector<std::string> out;
    for (std::string line; std::getline(f, line);) out.push_back(line);
    return out;
  }
  // Waits (bounded) until at least n URLs were recorded.
  bool wait_for(size_t n, std::chrono::milliseconds limit = test_wait_limit) const {
    return wait_until([&] { return urls().size() >= n; }, limit, std::chrono::milliseconds(20));
  }

 private:
  std::filesystem::path record_path() const { return std::filesystem::path(folder_.path) / "urls.txt"; }
  static std::string quoted(const std::string &s) {
    std::string out = "'";
    for (char c : s) out += (c == '\'' || c == '\\') ? std::string("\\") + c : std::string(1, c);
    return out + "'";
  }
  void remember(const std::string &name) {
    if (saved_.count(name)) return;
    const char *old = getenv(name.c_str());
    saved_[name] = {old ? old : "", old != nullptr};
  }
  void set(const std::string &name, const std::string &value) {
    remember(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string &name) {
    remember(name);
    unsetenv(name.c_str());
  }
  temp_dir folder_{"urlrec_"};
  std::map<std::string, std::pair<std::string, bool>> saved_;
};
