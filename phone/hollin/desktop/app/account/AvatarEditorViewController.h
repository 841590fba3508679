#pragma once
// The avatar editor: the chosen picture with the largest centred square
// marked as the crop; accepting hands the file and the crop rectangle, in
// the picture's pixels, to the delegate. Shown as a sheet.

#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <optional>

class AvatarEditorDelegate {
 public:
  virtual ~AvatarEditorDelegate() = default;
  virtual void avatarEditorAccepted(const QUrl &url, const QRectF &crop) = 0;
};

class AvatarEditorViewController : public QDialog {
  Q_OBJECT

 public:
  explicit AvatarEditorViewController(QWidget *parent = nullptr);
  QUrl url;
  std::optional<QImage> image;
  AvatarEditorDelegate *delegate = nullptr;
  // Shows the picture and its crop.
  void setupImage();
  // The crop of a picture of that size: its largest centred square.
  static QRectF centredSquare(const QSize &size);
  QRectF crop() const { return crop_; }
  void acceptPressed();
  QPushButton *acceptButton() const { return accept_; }
  QLabel *preview() const { return preview_; }

 private:
  QLabel *preview_;
  QPushButton *accept_, *cancel_;
  QRectF crop_;
};
