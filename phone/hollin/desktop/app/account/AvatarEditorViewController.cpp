/*
 * Shows a picture scaled to the preview with its crop marked, and on accept passes the file and
 * crop to the delegate. The caller sets url and image and then calls setupImage(), which works out
 * crop_. acceptPressed() sends that stored rectangle, so setupImage() must run again whenever
 * image changes.
 */
#include "phone/hollin/desktop/app/account/AvatarEditorViewController.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "phone/hollin/desktop/app/helpers/L10n.h"

namespace {
constexpr int previewSide = 240;
}

AvatarEditorViewController::AvatarEditorViewController(QWidget *parent)
    : QDialog(parent),
      preview_(new QLabel(this)),
      accept_(new QPushButton(l10n::localized(QStringLiteral("dialog_ok")), this)),
      cancel_(new QPushButton(l10n::localized(QStringLiteral("dialog_cancel")), this)) {
  setObjectName(QStringLiteral("AvatarEditorViewController"));
  setWindowModality(Qt::WindowModal);
  auto *column = new QVBoxLayout(this);
  preview_->setObjectName(QStringLiteral("preview"));
  preview_->setFixedSize(previewSide, previewSide);
  preview_->setAlignment(Qt::AlignCenter);
  column->addWidget(preview_, 0, Qt::AlignHCenter);
  auto *buttons = new QHBoxLayout();
  buttons->addStretch(1);
  accept_->setObjectName(QStringLiteral("acceptButton"));
  accept_->setDefault(true);
  buttons->addWidget(cancel_);
  buttons->addWidget(accept_);
  column->addLayout(buttons);
  connect(accept_, &QPushButton::clicked, this, &AvatarEditorViewController::acceptPressed);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
}

// The halving is done in whole pixels: a picture 401 wide and 300 high starts at x = 50, leaving
// the odd pixel on the right.
QRectF AvatarEditorViewController::centredSquare(const QSize &size) {
  const int side = std::min(size.width(), size.height());
  return QRectF((size.width() - side) / 2, (size.height() - side) / 2, side, side);
}

void AvatarEditorViewController::setupImage() {
  if (!image) {
    preview_->clear();
    crop_ = QRectF();
    return;
  }
  crop_ = centredSquare(image->size());
  QImage shown = image->scaled(previewSide, previewSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  // crop_ stays in picture pixels and only the drawing is scaled: 400 by 300 is shown as 240 by
  // 180, so x = 50 is drawn at 30. A width of 0 would otherwise divide by zero.
  const double scale = image->width() ? double(shown.width()) / image->width() : 1.0;
  QPainter p(&shown);
  p.setPen(QPen(Qt::white, 2));
  p.drawEllipse(QRectF(crop_.x() * scale, crop_.y() * scale, crop_.width() * scale, crop_.height() * scale));
  // Painting has to end before the image is converted to a pixmap.
  p.end();
  preview_->setPixmap(QPixmap::fromImage(shown));
}

void AvatarEditorViewController::acceptPressed() {
  // A file that gave no picture has nothing to crop: nothing is sent.
  if (!url.isEmpty() && image && delegate) delegate->avatarEditorAccepted(url, crop_);
  accept();
}
