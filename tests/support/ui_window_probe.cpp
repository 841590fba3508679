// Linked into the test build's variant of the interface (never the product):
// with QZ_UI_PROBE naming a folder, the program answers each file "ask"
// that appears there with "tree.json", every shown widget of every window
// as one JSON object a line, so that a journey test finds what to click and
// reads what is shown through the widget tree instead of guessing at
// pixels. The answer is renamed into place, never read half written.
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QTimer>
#include <QWidget>

#include "phone/hollin/desktop/app/view/custom_views/AvatarView.h"

namespace {

QString textOf(const QWidget *w) {
  if (const auto *label = qobject_cast<const QLabel *>(w)) return label->text();
  if (const auto *button = qobject_cast<const QAbstractButton *>(w)) return button->text();
  if (const auto *field = qobject_cast<const QLineEdit *>(w)) return field->text();
  return w->isWindow() ? w->windowTitle() : QString();
}

QJsonObject describe(const QWidget *w, const QString &path) {
  const QPoint at = w->mapToGlobal(QPoint(0, 0));
  QJsonObject o{{"path", path}, {"name", w->objectName()}, {"class", w->metaObject()->className()},
                {"x", at.x()}, {"y", at.y()}, {"w", w->width()}, {"h", w->height()},
                {"enabled", w->isEnabled()}, {"text", textOf(w)}};
  if (const auto *button = qobject_cast<const QAbstractButton *>(w)) o["icon"] = !button->icon().isNull();
  if (const auto *avatar = qobject_cast<const AvatarView *>(w); avatar && avatar->avatar())
    o["initials"] = QString::fromStdString(avatar->avatar()->initials());
  if (const auto *view = qobject_cast<const QAbstractItemView *>(w); view && view->model()) {
    // Rows on screen with their places, for a click on one.
    QJsonArray rows;
    const QAbstractItemModel *model = view->model();
    for (int r = 0; r < model->rowCount(); r++) {
      const QModelIndex index = model->index(r, 0);
      const QRect rect = view->visualRect(index);
      if (!rect.intersects(view->viewport()->rect())) continue;
      const QPoint corner = view->viewport()->mapToGlobal(rect.topLeft());
      rows.append(QJsonObject{{"row", r}, {"text", index.data(Qt::DisplayRole).toString()},
                              {"tip", index.data(Qt::ToolTipRole).toString()},
                              {"x", corner.x()}, {"y", corner.y()}, {"w", rect.width()}, {"h", rect.height()}});
    }
    o["rows"] = rows;
    o["scroll"] = view->verticalScrollBar()->value();
  }
  return o;
}

void walk(const QWidget *w, const QString &parent, QByteArray *out) {
  if (!w->isVisible()) return;
  const QString path = parent + '/' + (w->objectName().isEmpty() ? w->metaObject()->className() : w->objectName());
  *out += QJsonDocument(describe(w, path)).toJson(QJsonDocument::Compact) + '\n';
  for (const QObject *child : w->children())
    if (const auto *cw = qobject_cast<const QWidget *>(child)) walk(cw, path, out);
}

void answer(const QString &folder) {
  if (!QFile::exists(folder + "/ask")) return;
  QByteArray lines;
  for (const QWidget *top : QApplication::topLevelWidgets()) walk(top, QString(), &lines);
  QFile tree(folder + "/tree.json.new");
  if (!tree.open(QIODevice::WriteOnly) || tree.write(lines) != lines.size()) return;
  tree.close();
  QFile::remove(folder + "/ask");
  QFile::remove(folder + "/tree.json");
  QDir(folder).rename("tree.json.new", "tree.json");
}

void startProbe() {
  const QString folder = qEnvironmentVariable("QZ_UI_PROBE");
  if (folder.isEmpty()) return;
  auto *timer = new QTimer(qApp);
  QObject::connect(timer, &QTimer::timeout, [folder] { answer(folder); });
  timer->start(50);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(startProbe)
