#pragma once
// A web page has painted two frames since the call: a picture of its
// window taken then shows what the page had drawn before.

#include <QString>
#include <QVariant>
#include <QWebEnginePage>
#include <chrono>
#include <memory>
#include <optional>

#include "tests/support/ui_pump.h"

inline bool ui_page_painted(QWebEnginePage &page, std::chrono::milliseconds limit = test_wait_limit) {
  static int asked = 0;
  const QString token = QString::number(++asked);
  page.runJavaScript("requestAnimationFrame(() => requestAnimationFrame(() => { window.qzPainted = '" + token +
                     "'; })); ''");
  // Answers may come after a wait that gave up: they write to a record of their own.
  auto answer = std::make_shared<std::optional<QString>>();
  bool asking = false;
  return ui_pump(
      [&] {
        if (*answer == token) return true;
        if (!asking || answer->has_value()) {
          asking = true;
          answer->reset();
          page.runJavaScript("String(window.qzPainted)", [answer](const QVariant &v) { *answer = v.toString(); });
        }
        return false;
      },
      limit, std::chrono::milliseconds(10));
}
