/*
 * Lets the user place a picture under a circular mask and sends the chosen square to the core as
 * the account's avatar. openPicture reads the file on a worker queue and hands the result to
 * setupImage; after that the slider and the mouse both rewrite frame_, the picture's rectangle in
 * the staging view's coordinates, and the view repaints from it. Accepting converts frame_ to
 * picture pixels and passes them to the delegate, a role AccountAvatarSetter fills. A separate
 * popup shows an avatar enlarged.
 */
#include "phone/hollin/desktop/app/avatareditor/AvatarEditorViewController.h"

#include <QFile>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include "phone/hollin/desktop/app/avatareditor/AvatarCrop.h"
#include "phone/hollin/desktop/app/dispatch/WorkerHop.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/helpers/ModalAlert.h"
#include "phone/hollin/desktop/app/images/BoundedImageReader.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/view/customviews/AvatarView.h"

namespace {
// The slider's steps per unit of zoom.
constexpr int sliderScale = 100;
constexpr int64_t maxPictureBytes = 64LL * 1024 * 1024;

// Goes by the first three bytes, so the file's extension plays no part. A file that can't be
// opened or holds fewer than three bytes counts as not a JPEG.
bool looksLikeJpeg(const QString &path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return false;
  const QByteArray head = file.read(3);
  // The casts matter where char is signed: there the byte 0xFF reads as -1 and would not equal
  // 0xFF.
  return head.size() == 3 && static_cast<uint8_t>(head[0]) == 0xFF && static_cast<uint8_t>(head[1]) == 0xD8 &&
         static_cast<uint8_t>(head[2]) == 0xFF;
}
}  // namespace

// Draws the owner's frame_ and passes mouse positions on unconverted: they are local to this
// widget, the same coordinates that frame_ and circleRect() use.
class AvatarEditorViewController::StagingView : public QWidget {
 public:
  explicit StagingView(AvatarEditorViewController *owner) : QWidget(owner), owner_(owner) {
    setObjectName("stagingView");
    setFixedSize(stagingSide, stagingSide);
  }

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.fillRect(rect(), Qt::black);
    if (!owner_->image.isNull()) p.drawImage(owner_->frame_, owner_->image);
    QPainterPath mask;
    // With odd-even filling a point inside both shapes counts twice and stays clear, so the
    // half-black fill falls on the square minus the circle.
    mask.setFillRule(Qt::OddEvenFill);
    mask.addRect(QRectF(rect()));
    mask.addEllipse(circleRect());
    p.fillPath(mask, QColor(0, 0, 0, 128));
    p.setPen(QPen(QColor(255, 255, 255, 51), 1));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(circleRect());
  }
  void mousePressEvent(QMouseEvent *e) override { owner_->mousePressedAt(e->position()); }
  void mouseMoveEvent(QMouseEvent *e) override { owner_->mouseDraggedTo(e->position()); }
  void mouseReleaseEvent(QMouseEvent *e) override { owner_->mouseReleasedAt(e->position()); }

 private:
  AvatarEditorViewController *owner_;
};

AvatarEditorViewController::AvatarEditorViewController(QWidget *parent, DispatchQueue *reader)
    : QDialog(parent), reader_(reader ? reader : &globalQueue(DispatchQos::userInitiated)) {
  setObjectName("AvatarEditor");
  setWindowTitle(l10n::localized("avatarEditor_title"));
  setWindowModality(Qt::WindowModal);
  staging_ = new StagingView(this);
  zoomSlider_ = new QSlider(Qt::Horizontal, this);
  zoomSlider_->setObjectName("zoomSlider");
  // Never below the fitted size: a smaller picture would leave part of the
  // square empty, and the crop would reach outside the picture.
  zoomSlider_->setRange(1 * sliderScale, 4 * sliderScale);
  zoomSlider_->setValue(sliderScale);
  // Connected after the range and the value are set, so those first changes don't run zoomChanged
  // while there is no picture to scale.
  connect(zoomSlider_, &QSlider::valueChanged, this, [this] { zoomChanged(); });
  auto *accept = new QPushButton(l10n::localized("avatarEditor_accept"), this);
  accept->setObjectName("acceptButton");
  accept->setDefault(true);
  auto *cancel = new QPushButton(l10n::localized("avatarEditor_cancel"), this);
  cancel->setObjectName("cancelButton");
  connect(accept, &QPushButton::clicked, this, [this] { acceptPressed(); });
  connect(cancel, &QPushButton::clicked, this, [this] { cancelPressed(); });
  auto *buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(cancel);
  buttons->addWidget(accept);
  auto *column = new QVBoxLayout(this);
  column->addWidget(staging_, 0, Qt::AlignHCenter);
  column->addWidget(zoomSlider_);
  column->addLayout(buttons);
}

AvatarEditorViewController::~AvatarEditorViewController() = default;

void AvatarEditorViewController::openPicture(const QString &path, std::function<void(bool)> done) {
  // Numbers the reads so that the latest request wins. If two calls take 1 and 2, the result of
  // read 1 finds reads_ at 2 and is dropped without calling its done.
  const uint64_t read = ++reads_;
  // Runs on the worker, so it captures the path by value and touches no member of the dialog.
  auto readJpeg = [path] {
    std::pair<std::optional<QImage>, std::string> out;
    if (!looksLikeJpeg(path))
      out.second = "not a JPEG picture";
    else
      out.first = BoundedImageReader::read(path, ImageReadLimits{maxPictureBytes, 0}, &out.second);
    return out;
  };
  runOnWorkerThenOwner(
      *reader_, this, readJpeg, [read, path, done](AvatarEditorViewController &self, const auto &result) {
        const auto &[picture, why] = result;
        if (read != self.reads_) return;
        if (!picture || picture->isNull()) {
          logWarning("VIEW", "openPicture", "Couldn't read the avatar picture: " + why);
          if (done) done(false);
          return;
        }
        self.url = path;
        self.image = *picture;
        self.setupImage();
        // open() returns at once, so done(true) means the editor is showing, not that the user has
        // finished with it.
        self.open();
        if (done) done(true);
      });
}

void AvatarEditorViewController::setupImage() {
  if (image.isNull()) {
    reject();
    return;
  }
  // Holds back valueChanged, so zoomChanged doesn't rescale the previous picture's frame. The
  // slider, currentZoom_ and frame_ have to be reset together, as the next zoom step is worked out
  // from all three.
  const QSignalBlocker quiet(zoomSlider_);
  zoomSlider_->setValue(sliderScale);
  currentZoom_ = 1.0f;
  frame_ = AvatarCrop::fit(image.size(), circleRect());
  staging_->update();
}

void AvatarEditorViewController::zoomChanged() {
  const float value = static_cast<float>(zoomSlider_->value()) / sliderScale;
  // The factor is relative to the last zoom, which keeps the user's dragging: going from 150 to
  // 300 on the slider gives 3.0 / 1.5, so the present frame doubles. Zooming out can draw an edge
  // into the circle's square, hence the clamp afterwards.
  const float factor = value / currentZoom_;
  currentZoom_ = value;
  frame_ = AvatarCrop::clamp(AvatarCrop::zoom(frame_, factor, circleRect()), circleRect());
  staging_->update();
}

void AvatarEditorViewController::moveBy(const QPointF &delta) {
  frame_ = AvatarCrop::clamp(frame_.translated(delta), circleRect());
  staging_->update();
}

void AvatarEditorViewController::mousePressedAt(const QPointF &position) { lastMouseLoc_ = position; }

void AvatarEditorViewController::mouseDraggedTo(const QPointF &position) {
  // A location is held only between press and release, so moves without a press do nothing.
  if (!lastMouseLoc_) return;
  moveBy(position - *lastMouseLoc_);
  // Follows the mouse even where the clamp stopped the picture, so the picture moves as soon as
  // the drag turns back.
  lastMouseLoc_ = position;
}

void AvatarEditorViewController::mouseReleasedAt(const QPointF &position) {
  if (!lastMouseLoc_) return;
  moveBy(position - *lastMouseLoc_);
  lastMouseLoc_.reset();
}

// Maps the circle's square from frame_ into the picture's own pixels. acceptPressed rules out a
// null image before it asks for this.
CropRect AvatarEditorViewController::currentCrop() const {
  return AvatarCrop::cropRect(AvatarCrop::crop(frame_, circleRect(), image.size()));
}

void AvatarEditorViewController::acceptPressed() {
  if (url.isEmpty() || image.isNull()) {
    reject();
    return;
  }
  const CropRect crop = currentCrop();
  // The delegate hears of the crop before the dialog closes; with no delegate the dialog still
  // closes as accepted.
  if (delegate) delegate->avatarEditorDidAccept(url, crop);
  accept();
}

void AvatarEditorViewController::cancelPressed() { reject(); }

// --- the account's avatar ---

AccountAvatarSetter::AccountAvatarSetter(DispatchQueue *sender)
    : sender_(sender ? sender : &globalQueue(DispatchQos::userInitiated)) {
  showRefusal = runFailedCommandAlert;
}

void AccountAvatarSetter::avatarEditorDidAccept(const QString &path, const CropRect &crop) {
  // Copied so that the callback on the main thread doesn't need this object, which may be gone by
  // the time the core answers.
  std::function<void(const QString &)> show = showRefusal;
  runOnWorkerThenMain(
      *sender_,
      [path, crop] {
        // The worker's result means "refused": an EcapiError is logged here and becomes true, and
        // the alert is left to the main thread.
        try {
          AccountSetAvatarCommand(path.toStdString(), crop).thowingSend();
          return false;
        } catch (const EcapiError &e) {
          logError("VIEW", "avatarEditorDidAccept", std::string("The core refused the avatar: ") + e.what());
          return true;
        }
      },
      [show](bool refused) {
        if (refused && show) show(l10n::localized("avatarEditor_failed"));
      });
}

// --- preview ---

AvatarPreviewController::AvatarPreviewController(QWidget *parent)
    : QWidget(parent, Qt::Popup), avatarView_(new AvatarView(this)) {
  setObjectName("AvatarPreviewController");
  // Closing deletes the popup, so the pointer showPopover returns must not be used after that.
  setAttribute(Qt::WA_DeleteOnClose);
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 12, 12, 12);
  avatarView_->setFixedSize(160, 160);
  layout->addWidget(avatarView_);
}

AvatarPreviewController *AvatarPreviewController::showPopover(const std::shared_ptr<Avatar> &avatar, const QRect &rect,
                                                              QWidget *view, int preferredEdge) {
  auto *preview = new AvatarPreviewController(view);
  preview->avatarView_->setAvatar(avatar);
  // The size has to be settled first, as the position below is worked out from the width and
  // height.
  preview->adjustSize();
  const QRect anchor(view->mapToGlobal(rect.topLeft()), rect.size());
  const int x = anchor.center().x() - preview->width() / 2;
  // QRect::bottom() is the last row inside the rectangle, hence the + 1. For an anchor at y 300
  // with height 20, the popup starts at 320 below it; above it, a popup 184 high starts at 116.
  const int y = preferredEdge == 1 ? anchor.bottom() + 1 : anchor.top() - preview->height();
  preview->move(x, y);
  preview->show();
  return preview;
}
