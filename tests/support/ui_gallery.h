#pragma once
// A gallery of the application's windows: each window is kept as one PNG
// under the build tree and read through its widget tree for the faults a
// user would see, an image name with no picture behind it and a text that
// is still its localisation key, and for a picture of something else: a
// window other than the one named, another window lying over it or a part
// off the screen (the picture is read back from the screen); at the end
// the pictures go onto one contact sheet.

#include <QAbstractButton>
#include <QApplication>
#include <QFont>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QRegularExpression>
#include <QScreen>
#include <QTest>
#include <QWidget>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/images/NamedImages.h"
#include "tests/support/ui_session.h"

class UiGallery {
 public:
  explicit UiGallery(const std::string &suite) : folder_(UiSession::screens(suite)) {}

  // Whether a shown text is a localisation key rather than its text: a key
  // of the tables whose text differs, or a name of the keys' shape.
  static bool isKey(const QString &text) {
    static const QRegularExpression shape(QStringLiteral("^[a-z][A-Za-z0-9]*(_[A-Za-z0-9]+)+$"));
    const QString t = text.trimmed();
    if (t.isEmpty()) return false;
    const StringTables &tables = l10n::tables();
    for (const QHash<QString, QString> *table : {&tables.user, tables.base ? &*tables.base : nullptr, &tables.mainMenu})
      if (table && table->contains(t) && table->value(t) != t) return true;
    return shape.match(t).hasMatch();
  }

  // The faults of the window's shown widgets, each as "object: what".
  static std::vector<std::string> faults(QWidget &window) {
    std::vector<std::string> found;
    auto where = [](const QWidget *w) {
      return (w->objectName().isEmpty() ? QString(w->metaObject()->className()) : w->objectName()).toStdString();
    };
    auto text = [&](const QWidget *w, const QString &t) {
      if (isKey(t)) found.push_back(where(w) + ": shows the key \"" + t.toStdString() + "\"");
    };
    text(&window, window.windowTitle());
    QList<QWidget *> all = window.findChildren<QWidget *>();
    all.prepend(&window);
    for (QWidget *w : all) {
      if (w != &window && !w->isVisibleTo(&window)) continue;
      const QString image = w->property("imageName").toString();
      if (!image.isEmpty()) {
        const auto *label = qobject_cast<QLabel *>(w);
        const bool shown = label ? !label->pixmap().isNull() : (hasOwnImage(image) || !namedIcon(image).isNull());
        if (!shown) found.push_back(where(w) + ": image \"" + image.toStdString() + "\" has no picture");
      }
      if (auto *label = qobject_cast<QLabel *>(w)) text(w, label->text());
      if (auto *button = qobject_cast<QAbstractButton *>(w)) text(w, button->text());
      if (auto *field = qobject_cast<QLineEdit *>(w)) text(w, field->placeholderText());
      if (auto *box = qobject_cast<QGroupBox *>(w)) text(w, box->title());
      text(w, w->toolTip());
    }
    return found;
  }

  // Our other windows that lie over this one somewhere, as the X server
  // stacks them (probed where the two meet), by object name.
  static std::set<std::string> coveredBy(QWidget &window) {
    std::set<std::string> over;
    for (QWidget *other : QApplication::topLevelWidgets()) {
      const QRect shared = other->geometry() & window.geometry();
      if (other == &window || !other->isVisible() || shared.isEmpty()) continue;
      for (const QPoint &at : {shared.center(), shared.topLeft(), shared.bottomRight()})
        if (QApplication::topLevelAt(at) == other)
          over.insert(other->objectName().isEmpty() ? other->metaObject()->className() : other->objectName().toStdString());
    }
    return over;
  }

  // Keeps the window as <nn>-<name>.png and answers its faults; `shows` is
  // the object name of the window the picture is meant to show.
  std::vector<std::string> take(QWidget &window, const std::string &name, const QString &shows) {
    // Painted and on the server before it is read back from there.
    if (!QTest::qWaitForWindowExposed(&window, 5000)) return {"never shown"};
    // The window manager may first stack a new window under the active one,
    // until the raise the program asks for reaches it.
    (void)QTest::qWaitFor([&] { return coveredBy(window).empty(); }, 5000);
    window.repaint();
    QCoreApplication::processEvents();
    QImage shot = window.screen()->grabWindow(window.winId()).toImage();
    char prefix[8];
    snprintf(prefix, sizeof prefix, "%02zu-", shots_.size() + 1);
    shot.save(QString::fromStdString((folder_ / (prefix + name + ".png")).string()));
    shots_.emplace_back(name, shot);
    std::vector<std::string> found = faults(window);
    if (window.objectName() != shows)
      found.push_back("shows \"" + window.objectName().toStdString() + "\", not \"" + shows.toStdString() + "\"");
    for (const std::string &other : coveredBy(window)) found.push_back("covered by \"" + other + "\"");
    if (!window.screen()->geometry().contains(window.frameGeometry())) found.push_back("reaches past the screen's edge");
    return found;
  }

  // Every picture so far, scaled into a grid with its name under it.
  std::filesystem::path contactSheet() const {
    constexpr int columns = 4, cellWidth = 400, cellHeight = 300, caption = 24;
    const int rows = (static_cast<int>(shots_.size()) + columns - 1) / columns;
    QImage sheet(columns * cellWidth, std::max(1, rows) * (cellHeight + caption), QImage::Format_RGB32);
    sheet.fill(QColor(0xee, 0xee, 0xee));
    QPainter p(&sheet);
    for (size_t i = 0; i < shots_.size(); i++) {
      const int x = static_cast<int>(i % columns) * cellWidth;
      const int y = static_cast<int>(i / columns) * (cellHeight + caption);
      const QImage small =
          shots_[i].second.scaled(cellWidth - 8, cellHeight - 8, Qt::KeepAspectRatio, Qt::SmoothTransformation);
      p.drawImage(x + (cellWidth - small.width()) / 2, y + (cellHeight - small.height()) / 2, small);
      const QString name = QString::fromStdString(shots_[i].first);
      p.drawText(QRect(x, y + cellHeight, cellWidth, caption), Qt::AlignCenter, name);
    }
    p.end();
    const std::filesystem::path out = folder_ / "contact_sheet.png";
    sheet.save(QString::fromStdString(out.string()));
    return out;
  }

  size_t count() const { return shots_.size(); }

 private:
  std::filesystem::path folder_;
  std::vector<std::pair<std::string, QImage>> shots_;
};
