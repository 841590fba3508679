// A Qt plugin that lets a test read the widget tree of a program it runs
// whole (quorvane-u under the supervisor): loaded as a generic plugin
// (QT_PLUGIN_PATH naming the folder above generic/, QT_QPA_GENERIC_PLUGINS
// "widgetprobe"), it listens on the Unix socket named by QZ_WIDGET_PROBE
// and answers each connection's line "tree <window name>" with the
// program's windows as JSON, that one's with all its widgets ("*": every
// window's), on the program's own main thread. The test then drives the windows
// with real pointer events (xdotool) at the screen positions it reports.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QGenericPlugin>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMetaProperty>
#include <QScrollBar>
#include <QSocketNotifier>
#include <QWidget>

namespace {

// Every property a class of the program adds to QWidget's, and the dynamic
// ones, where their values read as JSON.
void addProperties(const QWidget *w, QJsonObject &out) {
  QJsonObject props;
  const QMetaObject *meta = w->metaObject();
  for (int i = QWidget::staticMetaObject.propertyCount(); i < meta->propertyCount(); i++) {
    const QMetaProperty p = meta->property(i);
    const QJsonValue v = QJsonValue::fromVariant(p.read(w));
    if (!v.isNull() && !v.isUndefined()) props[p.name()] = v;
  }
  for (const QByteArray &name : w->dynamicPropertyNames()) {
    const QJsonValue v = QJsonValue::fromVariant(w->property(name.constData()));
    if (!v.isNull() && !v.isUndefined()) props[QString::fromUtf8(name)] = v;
  }
  if (!props.isEmpty()) out["properties"] = props;
}

// The object names from the outermost window down, a class name where a
// widget has none, so that a test names a widget as "/pane/voiceBtn".
QString pathOf(const QWidget *w) {
  const QString step = '/' + (w->objectName().isEmpty() ? QString(w->metaObject()->className()) : w->objectName());
  return w->parentWidget() ? pathOf(w->parentWidget()) + step : step;
}

// The rows a list shows on screen, with their places, for a click on one.
void addRows(const QAbstractItemView *view, QJsonObject &out) {
  const QAbstractItemModel *model = view->model();
  if (!model) return;
  QJsonArray rows;
  for (int r = 0; r < model->rowCount(); r++) {
    const QModelIndex index = model->index(r, 0);
    const QRect rect = view->visualRect(index);
    if (!rect.intersects(view->viewport()->rect())) continue;
    const QPoint corner = view->viewport()->mapToGlobal(rect.topLeft());
    rows.append(QJsonObject{{"row", r}, {"text", index.data(Qt::DisplayRole).toString()},
                            {"toolTip", index.data(Qt::ToolTipRole).toString()}, {"x", corner.x()},
                            {"y", corner.y()}, {"width", rect.width()}, {"height", rect.height()}});
  }
  out["rows"] = rows;
  out["scroll"] = view->verticalScrollBar()->value();
}

QJsonObject describe(const QWidget *w, bool deep) {
  QJsonObject o;
  o["class"] = w->metaObject()->className();
  o["name"] = w->objectName();
  o["path"] = pathOf(w);
  o["visible"] = w->isVisible();
  o["enabled"] = w->isEnabled();
  const QRect g(w->mapToGlobal(QPoint(0, 0)), w->size());
  o["x"] = g.x();
  o["y"] = g.y();
  o["width"] = g.width();
  o["height"] = g.height();
  if (w->isWindow()) {
    o["title"] = w->windowTitle();
    o["active"] = w->isActiveWindow();
  }
  if (auto *label = qobject_cast<const QLabel *>(w)) {
    o["text"] = label->text();
    o["hasPicture"] = !label->pixmap().isNull();
  } else if (auto *button = qobject_cast<const QAbstractButton *>(w)) {
    o["text"] = button->text();
    o["hasIcon"] = !button->icon().isNull();
    if (button->isCheckable()) o["checked"] = button->isChecked();
  } else if (auto *edit = qobject_cast<const QLineEdit *>(w)) {
    o["text"] = edit->text();
  } else if (auto *view = qobject_cast<const QAbstractItemView *>(w)) {
    addRows(view, o);
  }
  if (!w->toolTip().isEmpty()) o["toolTip"] = w->toolTip();
  addProperties(w, o);
  // What is hidden is listed without its children.
  if (deep && w->isVisible()) {
    QJsonArray children;
    for (const QObject *child : w->children())
      if (child->isWidgetType() && !static_cast<const QWidget *>(child)->isWindow())
        children.append(describe(static_cast<const QWidget *>(child), true));
    if (!children.isEmpty()) o["children"] = children;
  }
  return o;
}

// Every window, and the whole tree of those named `name` only (all for
// "*"): the tree of a whole program takes the program's main thread for long.
QByteArray tree(const QString &name) {
  QJsonArray windows;
  for (const QWidget *w : QApplication::topLevelWidgets())
    windows.append(describe(w, name == "*" || w->objectName() == name));
  QJsonObject all;
  all["windows"] = windows;
  const QWidget *active = QApplication::activeWindow();
  all["activeWindow"] = active ? active->objectName() : QString();
  return QJsonDocument(all).toJson(QJsonDocument::Compact);
}

void writeAll(int fd, const QByteArray &data) {
  for (qsizetype at = 0; at < data.size();) {
    const ssize_t n = ::write(fd, data.constData() + at, static_cast<size_t>(data.size() - at));
    if (n <= 0) return;
    at += n;
  }
}

class Probe : public QObject {
 public:
  explicit Probe(const QByteArray &path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd_ < 0 || static_cast<size_t>(path.size()) >= sizeof(address.sun_path)) return;
    memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
    ::unlink(path.constData());
    if (::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 || ::listen(fd_, 4) != 0) return;
    auto *notifier = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] { answer(); });
  }
  ~Probe() override {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  void answer() {
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    // The test writes its line at once; a slow one gets nothing.
    timeval limit{2, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    QByteArray line;
    char c = 0;
    while (line.size() < 64 && ::read(client, &c, 1) == 1 && c != '\n') line.append(c);
    if (line.startsWith("tree ")) writeAll(client, tree(QString::fromUtf8(line.mid(5))));
    ::close(client);
  }
  int fd_ = -1;
};

}  // namespace

class WidgetProbePlugin : public QGenericPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "widget_probe.json")
 public:
  QObject *create(const QString &, const QString &) override {
    return new Probe(qgetenv("QZ_WIDGET_PROBE"));
  }
};

#include "widget_probe.moc"
