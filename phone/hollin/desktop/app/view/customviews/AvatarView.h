#pragma once
// Draws one avatar record: a circle in its colour with the initials, or the
// kind's icon; a group as a rounded square; the picture, when there is one,
// covering the shape; an optional thin blue outline; and a presence badge
// at the bottom right. The view observes the avatar it shows and redraws
// when the avatar changes (its picture arrives).

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <optional>

#include "phone/hollin/desktop/app/models/Avatar.h"

class AvatarView : public QWidget {
  Q_OBJECT
  Q_PROPERTY(bool drawBorder READ drawBorder WRITE setDrawBorder)
  // What the view shows, readable without its pixels.
  Q_PROPERTY(QString initials READ shownInitials)
  Q_PROPERTY(bool hasPicture READ hasPicture)
  Q_PROPERTY(QString icon READ shownIcon)

 public:
  explicit AvatarView(QWidget *parent = nullptr);
  ~AvatarView() override;

  const std::shared_ptr<Avatar> &avatar() const { return avatar_; }
  // Moves the registration from the old avatar to this one and redraws.
  void setAvatar(std::shared_ptr<Avatar> avatar);
  std::optional<uint32_t> presence() const { return presence_; }
  // The badge's size follows the height at this moment.
  void setPresence(std::optional<uint32_t> presence);
  bool drawBorder() const { return drawBorder_; }
  // Takes effect at the next updateView().
  void setDrawBorder(bool draw) { drawBorder_ = draw; }

  void updateView();
  // The asset names of the badge and of the kind's icon.
  std::optional<QString> presenceImageName(bool large) const { return presenceImageName(presence_, large); }
  static std::optional<QString> presenceImageName(std::optional<uint32_t> presence, bool large);
  std::optional<QString> iconName() const { return iconName_; }
  bool initialsHidden() const { return initialsHidden_; }
  QString shownInitials() const { return initialsHidden_ ? QString() : initials_; }
  bool hasPicture() const { return !picture_.isNull(); }
  QString shownIcon() const { return initialsHidden_ ? iconName_.value_or(QString()) : QString(); }
  bool iconHidden() const { return !initialsHidden_; }
  QPainterPath avatarPath() const;
  // Paints the view at the painter's origin: what paintEvent draws.
  void paintAvatar(QPainter &painter) const;
  // How many times the view was redrawn from its avatar.
  int updateCount() const { return updateCount_; }

  // An asset of the application drawn at its own size, made once.
  static QPixmap asset(const QString &name);

 protected:
  void paintEvent(QPaintEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;

 private:
  class Observer;
  void compose();
  std::shared_ptr<Avatar> avatar_;
  std::shared_ptr<Observer> observer_;
  std::optional<uint32_t> presence_;
  QPixmap presenceBadge_;
  bool drawBorder_ = false;
  bool drawn_ = false;
  bool initialsHidden_ = false;
  std::optional<QString> iconName_;
  QString initials_;
  QImage picture_;
  uint32_t colour_ = 0;
  // Everything but the badge, composed once per change.
  QImage composed_;
  int updateCount_ = 0;
};
