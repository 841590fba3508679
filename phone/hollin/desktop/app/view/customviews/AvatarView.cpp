/*
 * Paints an avatar in two stages. updateView copies what the avatar says into members and compose
 * draws it into an image; paintEvent then only copies that image and puts the presence badge on
 * top. So a new presence needs no recomposing, and a resize recomposes from the copied values
 * without asking the avatar again. The avatar reports changes through an Observer that setAvatar
 * moves from the old record to the new one.
 */
#include "phone/hollin/desktop/app/view/customviews/AvatarView.h"

#include <QPainter>
#include <QPointer>

#include "phone/hollin/desktop/app/avatarcache/AvatarPictures.h"
#include "phone/hollin/desktop/app/images/NamedImages.h"

// Kept apart from the widget so that a notification can outlive it: the QPointer turns null when
// the view is destroyed, and a late call does nothing.
class AvatarView::Observer : public AvatarObserver {
 public:
  explicit Observer(AvatarView *view) : view_(view) {}
  void updateView() override {
    if (view_) view_->updateView();
  }

 private:
  QPointer<AvatarView> view_;
};

// The placeholder keeps avatar_ from being null before the first setAvatar. As updateView has not
// run, drawn_ is false and no avatar is painted.
AvatarView::AvatarView(QWidget *parent)
    : QWidget(parent), avatar_(Avatar::create(0, 0, std::nullopt, std::nullopt)),
      observer_(std::make_shared<Observer>(this)) {}

AvatarView::~AvatarView() {
  if (avatar_) avatar_->removeObserver(observer_.get());
}

void AvatarView::setAvatar(std::shared_ptr<Avatar> avatar) {
  // Null is ignored and the current avatar stays, which lets the other methods use avatar_
  // unchecked.
  if (!avatar) return;
  avatar_->removeObserver(observer_.get());
  avatar_ = std::move(avatar);
  avatar_->addObserver(observer_);
  updateView();
}

// A presence of 3 gives "presenceInCall", or "presenceInCallLarge" when large; values other than
// 2, 3 and 4 have no badge.
std::optional<QString> AvatarView::presenceImageName(std::optional<uint32_t> presence, bool large) {
  if (!presence) return std::nullopt;
  const char *name = nullptr;
  switch (*presence) {
    case 2: name = "presenceOnline"; break;
    case 3: name = "presenceInCall"; break;
    case 4: name = "presenceDND"; break;
    default: return std::nullopt;
  }
  return QString(name) + (large ? "Large" : "");
}

void AvatarView::setPresence(std::optional<uint32_t> presence) {
  presence_ = presence;
  // A later resize does not choose again: a view that grows from 44 to 60 keeps the small badge
  // until the next call.
  std::optional<QString> name = presenceImageName(height() > 44);
  presenceBadge_ = name ? asset(*name) : QPixmap();
  update();
}

QPixmap AvatarView::asset(const QString &name) { return namedImage(name); }

QPainterPath AvatarView::avatarPath() const {
  QPainterPath path;
  QRectF frame(rect());
  if (avatar_->type() == 3) {
    // The corners grow with the height: 3 at 44, 6 at 88.
    const double radius = height() * 3.0 / 44.0;
    path.addRoundedRect(frame, radius, radius);
  } else {
    if (drawBorder_) frame.adjust(2, 2, -2, -2);
    path.addEllipse(frame);
  }
  return path;
}

void AvatarView::updateView() {
  updateCount_++;
  drawn_ = true;
  initials_ = QString::fromStdString(avatar_->initials());
  std::optional<std::string> icon = avatar_->imageName(height() > 44);
  iconName_ = icon ? std::optional<QString>(QString::fromStdString(*icon)) : std::nullopt;
  colour_ = avatar_->colour();
  std::optional<AvatarDetails> details = avatar_->details();
  // Without details the picture is emptied, so one from an earlier avatar does not linger.
  picture_ = details ? AvatarPictures::shared().picture(*details) : QImage();
  initialsHidden_ = avatar_->type() != 0;
  compose();
  update();
}

void AvatarView::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  if (drawn_) compose();
}

void AvatarView::compose() {
  const qreal ratio = devicePixelRatioF();
  // The image is sized in device pixels, 44 by 44 becoming 88 by 88 at a ratio of 2; with the
  // ratio set on it, the painting below works in widget coordinates.
  composed_ = QImage((QSizeF(size()) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
  composed_.setDevicePixelRatio(ratio);
  composed_.fill(Qt::transparent);
  if (composed_.isNull()) return;
  QPainter p(&composed_);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const QPainterPath path = avatarPath();
  p.fillPath(path, QColor((colour_ >> 16) & 0xff, (colour_ >> 8) & 0xff, colour_ & 0xff));
  if (drawBorder_) p.strokePath(path, QPen(QColor::fromRgbF(0, 0.42f, 0.66f), 1.0));
  if (!initialsHidden_) {
    QFont font = p.font();
    font.setPixelSize(std::max(1, static_cast<int>(height() * 0.4)));
    font.setWeight(QFont::Light);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(QRectF(rect()), Qt::AlignCenter, initials_);
  } else if (iconName_) {
    const QPixmap icon = asset(*iconName_);
    QRectF target(QPointF(0, 0), QSizeF(icon.size()));
    target.moveCenter(QRectF(rect()).center());
    p.drawPixmap(target.topLeft(), icon);
  }
  if (!picture_.isNull()) {
    // A textured fill: clipping to a path would leave a jagged edge.
    const QSizeF box(size());
    // The larger ratio makes the picture cover the box: 100 by 50 in 44 by 44 takes 0.88, giving
    // 88 by 44, moved 22 to the left so that its middle shows.
    const double scale = std::max(box.width() / picture_.width(), box.height() / picture_.height());
    const QImage scaled = picture_.scaled((QSizeF(picture_.size()) * scale * ratio).toSize(), Qt::IgnoreAspectRatio,
                                          Qt::SmoothTransformation);
    QBrush brush(scaled);
    QTransform t;
    t.translate((box.width() - picture_.width() * scale) / 2, (box.height() - picture_.height() * scale) / 2);
    // The scaled picture has device pixels, so the brush shrinks it back to widget units; this
    // scale acts before the translation.
    t.scale(1 / ratio, 1 / ratio);
    brush.setTransform(t);
    p.fillPath(path, brush);
  }
}

void AvatarView::paintEvent(QPaintEvent *) {
  if (!drawn_ && presenceBadge_.isNull()) return;
  QPainter p(this);
  paintAvatar(p);
}

void AvatarView::paintAvatar(QPainter &p) const {
  if (drawn_) p.drawImage(QPointF(0, 0), composed_);
  if (!presenceBadge_.isNull()) {
    const QSizeF badge = QSizeF(presenceBadge_.size()) / presenceBadge_.devicePixelRatioF();
    p.drawPixmap(QPointF(width() - badge.width(), height() - badge.height()), presenceBadge_);
  }
}
