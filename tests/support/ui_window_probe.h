#pragma once
// A journey test's side of the window probe of the test build's interface
// (ui_window_probe.cpp, installed as quorvane-u-app): asks the running
// program for its shown widgets, finds one by the end of its path of
// object names, and clicks or types where a user would, through xdotool on
// the display the program runs on.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "phone/hollin/desktop/app/ecapi/JsonConversion.h"
#include "tests/support/test_process.h"
#include "tests/support/wait.h"

struct ProbedRow {
  int row = 0, x = 0, y = 0, w = 0, h = 0;
  std::string text, tip;
};

struct ProbedWidget {
  std::string path, name, cls, text, initials;
  int x = 0, y = 0, w = 0, h = 0, scroll = 0;
  bool enabled = false, icon = false;
  std::vector<ProbedRow> rows;
};

class UiWindowProbe {
 public:
  explicit UiWindowProbe(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
  }
  std::string environment() const { return "QZ_UI_PROBE=" + folder_.string(); }

  // Every widget shown now, windows first; empty when the program gave no
  // answer within ten seconds.
  std::vector<ProbedWidget> widgets() {
    std::filesystem::remove(folder_ / "tree.json");
    std::ofstream(folder_ / "ask") << "tree\n";
    std::vector<ProbedWidget> out;
    if (!wait_until([&] { return std::filesystem::exists(folder_ / "tree.json"); }, std::chrono::seconds(10),
                    std::chrono::milliseconds(20)))
      return out;
    std::ifstream in(folder_ / "tree.json");
    for (std::string line; std::getline(in, line);) {
      JsonValue v;
      std::string error;
      if (!parseJson(line, false, &v, &error) || !v.object()) continue;
      const JsonObject &o = *v.object();
      ProbedWidget w{text(o, "path"), text(o, "name"), text(o, "class"), text(o, "text"), text(o, "initials")};
      w.x = number(o, "x"), w.y = number(o, "y"), w.w = number(o, "w"), w.h = number(o, "h");
      w.scroll = number(o, "scroll");
      w.enabled = flag(o, "enabled"), w.icon = flag(o, "icon");
      if (const JsonValue *rows = o.find("rows"); rows && rows->array())
        for (const JsonValue &r : *rows->array())
          if (const JsonObject *ro = r.object())
            w.rows.push_back({number(*ro, "row"), number(*ro, "x"), number(*ro, "y"), number(*ro, "w"),
                              number(*ro, "h"), text(*ro, "text"), text(*ro, "tip")});
      out.push_back(std::move(w));
    }
    return out;
  }
  // The first shown widget whose path ends with the suffix ("/voiceBtn").
  std::optional<ProbedWidget> find(const std::string &suffix) {
    for (ProbedWidget &w : widgets())
      if (endsWith(w.path, suffix)) return w;
    return std::nullopt;
  }
  // The first shown widget of that suffix showing exactly that text.
  std::optional<ProbedWidget> find(const std::string &suffix, const std::string &shown) {
    for (ProbedWidget &w : widgets())
      if (endsWith(w.path, suffix) && w.text == shown) return w;
    return std::nullopt;
  }
  // Waits until a widget of that suffix is shown and passes the check.
  std::optional<ProbedWidget> wait(const std::string &suffix,
                                   const std::function<bool(const ProbedWidget &)> &ok = nullptr,
                                   std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::optional<ProbedWidget> found;
    wait_until(
        [&] {
          found = find(suffix);
          return found && (!ok || ok(*found));
        },
        limit, std::chrono::milliseconds(200));
    return found && (!ok || ok(*found)) ? found : std::nullopt;
  }
  // What a failure message shows: every path with its text.
  std::string dump() {
    std::string out;
    for (const ProbedWidget &w : widgets()) out += w.path + " \"" + w.text + "\"\n";
    return out;
  }

  static void click(int x, int y) { xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"}); }
  static void click(const ProbedWidget &w) { click(w.x + w.w / 2, w.y + w.h / 2); }
  static void click(const ProbedRow &r) { click(r.x + r.w / 2, r.y + r.h / 2); }
  // The mouse wheel turned down over the widget, a step a notch.
  static void scrollDown(const ProbedWidget &w, int notches) {
    xdotool({"mousemove", "--sync", std::to_string(w.x + w.w / 2), std::to_string(w.y + w.h / 2), "click", "--repeat",
             std::to_string(notches), "5"});
  }
  static void type(const std::string &text) { xdotool({"type", "--delay", "60", text}); }
  static void key(const std::string &name) { xdotool({"key", name}); }

 private:
  static void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    std::string out;
    EXPECT_TRUE(test_run(args, &out)) << args[1] << ": " << out;
  }
  static bool endsWith(const std::string &s, const std::string &end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
  }
  static std::string text(const JsonObject &o, const char *key) {
    const JsonValue *v = o.find(key);
    return v && v->string() ? *v->string() : std::string();
  }
  static int number(const JsonObject &o, const char *key) {
    const JsonValue *v = o.find(key);
    return v && v->isInteger() ? static_cast<int>(v->asInteger()) : 0;
  }
  static bool flag(const JsonObject &o, const char *key) {
    const JsonValue *v = o.find(key);
    return v && v->boolean() && *v->boolean();
  }
  std::filesystem::path folder_;
};
