/*
 * Finds a picture among the resource files by its name and hands it out as a pixmap or an icon.
 * Both namedImage overloads look in a static cache of their own, then go through ownFile and draw
 * and keep the result, even the null pixmap of an unknown name. namedIcon draws nothing itself and
 * asks the inventory for a theme name. The caches have no lock, so calls belong on the GUI thread.
 */
#include "phone/hollin/desktop/app/images/NamedImages.h"

#include <QFile>
#include <QHash>
#include <QPainter>
#include <QSvgRenderer>
#include <QVariant>

namespace {

QString ownFile(const QString &name) {
  // An SVG wins over a PNG of the same name.
  for (const char *type : {".svg", ".png"}) {
    const QString path = ":/assets/" + name + type;
    if (QFile::exists(path)) return path;
  }
  return {};
}

const char *themeNameOf(const QString &name) {
  for (const NamedImage &image : imageInventory())
    if (name == image.name) return image.themeName;
  return nullptr;
}

QPixmap draw(const QString &path, QSize size) {
  if (path.endsWith(".png")) {
    QPixmap pixmap(path);
    // The proportions are kept: a 40x20 picture asked for at 20x20 comes out 20x10.
    return size.isValid() ? pixmap.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation) : pixmap;
  }
  QSvgRenderer renderer(path);
  if (!renderer.isValid()) return {};
  // QSize() is invalid, which here asks for the file's own size.
  QPixmap pixmap(size.isValid() ? size : renderer.defaultSize());
  // A new pixmap holds undefined pixels until it is filled.
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  renderer.render(&p);
  return pixmap;
}

}  // namespace

bool hasOwnImage(const QString &name) { return !ownFile(name).isEmpty(); }

QPixmap namedImage(const QString &name) {
  static QHash<QString, QPixmap> made;
  auto it = made.find(name);
  if (it != made.end()) return *it;
  const QString path = ownFile(name);
  QPixmap pixmap = path.isEmpty() ? QPixmap() : draw(path, QSize());
  made.insert(name, pixmap);
  return pixmap;
}

QPixmap namedImage(const QString &name, QSize size) {
  // Drawn once per name and size: meters ask for theirs ten times a second.
  static QHash<QString, QPixmap> made;
  const QString key = name + '@' + QString::number(size.width()) + 'x' + QString::number(size.height());
  auto it = made.find(key);
  if (it != made.end()) return *it;
  const QString path = ownFile(name);
  QPixmap pixmap = path.isEmpty() ? QPixmap() : draw(path, size);
  made.insert(key, pixmap);
  return pixmap;
}

QIcon namedIcon(const QString &name) {
  const QString path = ownFile(name);
  QIcon own = path.isEmpty() ? QIcon() : QIcon(path);
  const char *theme = themeNameOf(name);
  return theme ? QIcon::fromTheme(theme, own) : own;
}

void markImageName(QObject *widget, const QString &name) {
  if (widget) widget->setProperty("imageName", name);
}
