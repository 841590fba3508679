#pragma once
// The application's images by the names the screens use ("star-filled",
// "inlineMissedAudio", ...): our own SVGs under the resource folder
// ":/assets/", or, for the few that stand for something the desktop draws
// itself, the icon theme's image of that role with ours as the fallback.
// Widgets showing a named image keep the name in their "imageName"
// property, so that what they show can be checked without pixels.

#include <QIcon>
#include <QPixmap>
#include <QString>
#include <vector>

struct NamedImage {
  const char *name;
  const char *usedBy;     // the screen and control that show it
  const char *themeName;  // the freedesktop icon name standing in, or null
};

// Every image name the screens use.
const std::vector<NamedImage> &imageInventory();

// The image at its own size, null for an unknown name; made once.
QPixmap namedImage(const QString &name);
// The image at this size, drawn for it (sharp at any size) once.
QPixmap namedImage(const QString &name, QSize size);
// The theme's image where the inventory names one and the theme has it,
// else ours; null for an unknown name.
QIcon namedIcon(const QString &name);
// Whether one of our own files carries the name.
bool hasOwnImage(const QString &name);

// Sets the widget's "imageName" property; the caller shows the picture.
void markImageName(QObject *widget, const QString &name);
