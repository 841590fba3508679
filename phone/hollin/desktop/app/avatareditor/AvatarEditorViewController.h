#pragma once
// Framing a picture for the account's avatar: the picture under a fixed
// circle with everything outside it darkened, a zoom slider (1 to 4 times
// the fitted size) and dragging, the square under the circle always
// covered. Accepting reports the file and the square of whole pixels of
// the upright picture under the circle. Main thread only.
//
// The avatar preview: a conversation's avatar shown large in a popup at
// the edge of the view it was clicked in.

#include <QDialog>
#include <QImage>
#include <QPointer>
#include <QRectF>
#include <QSlider>
#include <functional>
#include <memory>
#include <optional>

#include "phone/hollin/desktop/app/ecapi/commands/AttachmentCommands.h"

class Avatar;
class AvatarView;
class DispatchQueue;

class AvatarEditorDelegate {
 public:
  virtual ~AvatarEditorDelegate() = default;
  virtual void avatarEditorDidAccept(const QString &path, const CropRect &crop) = 0;
};

class AvatarEditorViewController : public QDialog {
  Q_OBJECT

 public:
  static constexpr int stagingSide = 400;
  // The circle's square; its edges are the same from the top as from the
  // bottom, so the flipped axis changes nothing.
  static QRectF circleRect() { return QRectF(50, 50, 300, 300); }

  explicit AvatarEditorViewController(QWidget *parent = nullptr, DispatchQueue *reader = nullptr);
  ~AvatarEditorViewController() override;

  QString url;
  QImage image;
  // Not owned; outlives the editor's use of it.
  AvatarEditorDelegate *delegate = nullptr;

  // Reads a JPEG (by its content) off the GUI thread with the bounded
  // reader, turned upright; then sets it up and opens the editor as a
  // sheet of its parent. done(false) and no editor for a file that is not
  // a readable JPEG.
  void openPicture(const QString &path, std::function<void(bool opened)> done = {});
  void setupImage();
  void zoomChanged();
  void acceptPressed();
  void cancelPressed();
  void mousePressedAt(const QPointF &position);
  void mouseDraggedTo(const QPointF &position);
  void mouseReleasedAt(const QPointF &position);

  QSlider *zoomSlider() const { return zoomSlider_; }
  QWidget *stagingView() const { return staging_; }
  const QRectF &imageFrame() const { return frame_; }
  float currentZoom() const { return currentZoom_; }
  // The crop that accepting now would report.
  CropRect currentCrop() const;

 private:
  class StagingView;
  void moveBy(const QPointF &delta);
  DispatchQueue *reader_;
  QWidget *staging_;
  QSlider *zoomSlider_;
  QRectF frame_;
  float currentZoom_ = 1.0f;
  std::optional<QPointF> lastMouseLoc_;
  uint64_t reads_ = 0;
};

// Sends an accepted crop to the core as the account's new avatar, off the
// GUI thread; a refusal is shown to the user.
class AccountAvatarSetter : public AvatarEditorDelegate {
 public:
  explicit AccountAvatarSetter(DispatchQueue *sender = nullptr);
  void avatarEditorDidAccept(const QString &path, const CropRect &crop) override;
  // How a refusal is shown; by default a modal alert.
  std::function<void(const QString &message)> showRefusal;

 private:
  DispatchQueue *sender_;
};

class AvatarPreviewController : public QWidget {
  Q_OBJECT

 public:
  explicit AvatarPreviewController(QWidget *parent = nullptr);
  AvatarView *avatarView() const { return avatarView_; }
  // Edge 1 is the anchor's bottom edge (the minimum y of a flipped axis),
  // any other its top edge. The popup closes when the user clicks
  // elsewhere and frees itself.
  static AvatarPreviewController *showPopover(const std::shared_ptr<Avatar> &avatar, const QRect &rect, QWidget *view,
                                              int preferredEdge);

 private:
  AvatarView *avatarView_;
};
