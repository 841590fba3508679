#pragma once
// The attachment sheet's thumbnails: a file's icon and name for a file
// without a picture preview, and the centred square of a picture. Files
// dropped on a thumbnail go to the sheet it sits in.

#include <QImage>
#include <QLabel>
#include <QWidget>

#include "phone/hollin/desktop/app/view/customviews/DragForwarder.h"

// The part of a picture a 120-point thumbnail shows: the centred square of
// its shorter side when its longer side is above 120, else all of it.
QImage thumbnailSquare(const QImage &picture);

class FileAttachmentThumbnail : public DragForwarderView {
  Q_OBJECT
 public:
  explicit FileAttachmentThumbnail(QWidget *parent = nullptr);
  // The icon the desktop shows for the file; none gives the "attach" image.
  void setFile(const QString &fileName, const QIcon &icon);
  QLabel *fileIconView() const { return icon_; }
  QLabel *fileNameTextField() const { return name_; }

 private:
  QLabel *icon_;
  QLabel *name_;
};
