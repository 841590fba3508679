#pragma once
// The test's side of the widget probe (tests/support/widget_probe.cpp): the
// environment that loads it into a program, the program's widget tree read
// through its socket, widgets found in it by object name or by the end of
// their path, and real clicks, wheel turns and keys through the X server
// (xdotool), as a user makes them.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_process.h"
#include "tests/support/wait.h"

class WidgetProbe {
 public:
  // The socket lives in `folder`; the plugin in QZ_WIDGET_PROBE_DIR/generic.
  explicit WidgetProbe(const std::filesystem::path &folder) : socket_((folder / "probe.sock").string()) {}

  std::vector<std::string> environment() const {
    return {"QT_PLUGIN_PATH=" QZ_WIDGET_PROBE_DIR, "QT_QPA_GENERIC_PLUGINS=widgetprobe", "QZ_WIDGET_PROBE=" + socket_};
  }

  // The program's windows, the one named `window` with all its widgets;
  // an empty object while the program does not answer.
  QJsonObject tree(const std::string &window = "") const {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_.c_str(), sizeof(address.sun_path) - 1);
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    std::string text;
    const std::string line = "tree " + window + "\n";
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0 &&
        write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
      char buffer[65536];
      for (ssize_t n; (n = read(fd, buffer, sizeof(buffer))) > 0;) text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
  }

  // The first widget named `name` (depth first) under the window named
  // `window`, visible or not; an empty object when there is none.
  static QJsonObject find(const QJsonObject &tree, const QString &window, const QString &name) {
    for (const QJsonValue w : tree["windows"].toArray())
      if (w["name"].toString() == window) return name.isEmpty() ? w.toObject() : findIn(w.toObject(), name);
    return {};
  }
  static QJsonObject findIn(const QJsonObject &widget, const QString &name) {
    if (widget["name"].toString() == name) return widget;
    for (const QJsonValue child : widget["children"].toArray()) {
      QJsonObject found = findIn(child.toObject(), name);
      if (!found.isEmpty()) return found;
    }
    return {};
  }

  // The first shown widget, in any window, whose path ends with `suffix`
  // ("/contactDetail/voiceBtn") and, unless `text` is empty, that shows
  // exactly `text`; an empty object when there is none.
  QJsonObject shown(const QString &suffix, const QString &text = "") const {
    QJsonObject found;
    for (const QJsonValue w : tree("*")["windows"].toArray())
      if (found.isEmpty()) found = shownIn(w.toObject(), suffix, text);
    return found;
  }
  // Waits until `shown(suffix)` is there and satisfies `holds`; gives it.
  bool wait_shown(const QString &suffix, const std::function<bool(const QJsonObject &)> &holds = nullptr,
                  QJsonObject *last = nullptr, int seconds = 60) const {
    QJsonObject found;
    const bool ok = wait_until(
        [&] {
          found = shown(suffix);
          return !found.isEmpty() && (!holds || holds(found));
        },
        std::chrono::seconds(seconds), std::chrono::milliseconds(200));
    if (last) *last = found;
    return ok;
  }
  // What a failure message shows: every shown widget's path with its text.
  std::string dump() const {
    std::string out;
    std::function<void(const QJsonObject &)> add = [&](const QJsonObject &w) {
      if (!w["visible"].toBool()) return;
      out += w["path"].toString().toStdString() + " \"" + w["text"].toString().toStdString() + "\"\n";
      for (const QJsonValue child : w["children"].toArray()) add(child.toObject());
    };
    for (const QJsonValue w : tree("*")["windows"].toArray()) add(w.toObject());
    return out;
  }

  // Waits until the named widget satisfies `holds`; gives the last tree.
  bool wait_for(const QString &window, const QString &name, const std::function<bool(const QJsonObject &)> &holds,
                QJsonObject *last = nullptr, int seconds = 60) const {
    QJsonObject found;
    bool ok = wait_until(
        [&] {
          found = find(tree(window.toStdString()), window, name);
          return !found.isEmpty() && holds(found);
        },
        std::chrono::seconds(seconds), std::chrono::milliseconds(300));
    if (last) *last = found;
    return ok;
  }

  // As a person clicks a button of a bar that slides in under the pointer:
  // the pointer onto the window first, then, once the widget shows inside
  // the window and has stopped moving, a click on it.
  bool click_when_settled(const QString &window, const QString &name, int seconds = 20) const {
    const QJsonObject w = find(tree(), window, "");
    if (w.isEmpty()) return false;
    std::string out;
    int wiggle = 0;
    // The pointer moves over the window, as long as the widget has not settled.
    auto move = [&] {
      test_run({"xdotool", "mousemove", "--sync", std::to_string(w["x"].toInt() + w["width"].toInt() / 2 + (wiggle ^= 8)),
                std::to_string(w["y"].toInt() + w["height"].toInt() / 2)},
               &out);
    };
    QJsonObject before, now;
    auto inside = [&](const QJsonObject &o) {
      return o["visible"].toBool() && o["y"].toInt() >= w["y"].toInt() && o["x"].toInt() >= w["x"].toInt() &&
             o["y"].toInt() + o["height"].toInt() <= w["y"].toInt() + w["height"].toInt();
    };
    const bool settled = wait_until(
        [&] {
          move();
          before = now;
          now = find(tree(window.toStdString()), window, name);
          return inside(now) && now["x"] == before["x"] && now["y"] == before["y"];
        },
        std::chrono::seconds(seconds), std::chrono::milliseconds(150));
    return settled && click(now);
  }

  // A left click in the middle of the widget (or of a row of a list),
  // through the X server.
  static bool click(const QJsonObject &widget) { return !widget.isEmpty() && xdotool_over(widget, {"click", "1"}); }
  // The mouse wheel turned down over the widget, a step a notch.
  static bool scroll_down(const QJsonObject &widget, int notches) {
    return !widget.isEmpty() && xdotool_over(widget, {"click", "--repeat", std::to_string(notches), "5"});
  }
  static bool type(const std::string &text) {
    std::string out;
    return test_run({"xdotool", "type", "--delay", "60", text}, &out);
  }
  static bool key(const std::string &name) {
    std::string out;
    return test_run({"xdotool", "key", name}, &out);
  }

 private:
  static QJsonObject shownIn(const QJsonObject &widget, const QString &suffix, const QString &text) {
    if (!widget["visible"].toBool()) return {};
    if (widget["path"].toString().endsWith(suffix) && (text.isEmpty() || widget["text"].toString() == text))
      return widget;
    for (const QJsonValue child : widget["children"].toArray()) {
      QJsonObject found = shownIn(child.toObject(), suffix, text);
      if (!found.isEmpty()) return found;
    }
    return {};
  }
  // The pointer to the middle of the widget, then `then`.
  static bool xdotool_over(const QJsonObject &widget, const std::vector<std::string> &then) {
    std::vector<std::string> args{"xdotool", "mousemove", "--sync",
                                  std::to_string(widget["x"].toInt() + widget["width"].toInt() / 2),
                                  std::to_string(widget["y"].toInt() + widget["height"].toInt() / 2)};
    args.insert(args.end(), then.begin(), then.end());
    std::string out;
    return test_run(args, &out);
  }
  std::string socket_;
};
