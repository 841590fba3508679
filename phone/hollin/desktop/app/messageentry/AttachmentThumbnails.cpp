/*
 * Crops large pictures for preview and builds a small column with a file's icon above its name.
 * The constructor lays out two empty labels; setFile fills them and can run again for another
 * file.
 */
#include "phone/hollin/desktop/app/messageentry/AttachmentThumbnails.h"

#include <QIcon>
#include <QVBoxLayout>

#include "phone/hollin/desktop/app/helpers/IsolatedName.h"
#include "phone/hollin/desktop/app/view/customviews/AvatarView.h"

// A 300 by 200 picture gives the 200-pixel square at (50, 0), cropped but not scaled.
QImage thumbnailSquare(const QImage &picture) {
  const int w = picture.width(), h = picture.height();
  if (std::max(w, h) <= 120) return picture;
  const int s = std::min(w, h);
  return picture.copy((w - s) / 2, (h - s) / 2, s, s);
}

FileAttachmentThumbnail::FileAttachmentThumbnail(QWidget *parent)
    : DragForwarderView(parent), icon_(new QLabel(this)), name_(new QLabel(this)) {
  setObjectName("fileAttachmentThumbnail");
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(4, 8, 4, 4);
  icon_->setAlignment(Qt::AlignCenter);
  icon_->setFixedHeight(64);
  name_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  name_->setWordWrap(false);
  layout->addWidget(icon_);
  layout->addWidget(name_);
}

void FileAttachmentThumbnail::setFile(const QString &fileName, const QIcon &icon) {
  const QString plain = withoutBidiControls(fileName);
  // The plain name is elided before isolatedName runs, so the cut is measured on the name alone;
  // the tooltip keeps the full one.
  name_->setText(isolatedName(name_->fontMetrics().elidedText(plain, Qt::ElideMiddle, 112)));
  name_->setToolTip(isolatedName(plain));
  icon_->setPixmap(icon.isNull() ? AvatarView::asset(QStringLiteral("attach")) : icon.pixmap(64, 64));
}
