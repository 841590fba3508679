/*
 * Places widgets relative to one another and windows on a screen. The lasting rules are objects
 * that filter another widget's events: one recomputes a view's geometry when the widget it follows
 * moves or resizes, one turns a press on a window into a system move. Each is a child of the
 * widget it serves and is deleted with it. The other placing functions work once, from the
 * geometry at the time of the call.
 */
#include "phone/hollin/desktop/app/helpers/LayoutHelpers.h"

#include <QApplication>
#include <algorithm>
#include <QEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QWindow>

namespace {

// Keeps one geometry rule between two widgets; owned by the view.
class ViewConstraint : public QObject {
 public:
  enum class Kind { pin, centre };
  ViewConstraint(QWidget *view, QWidget *other, Kind kind, int margin)
      : QObject(view), view_(view), other_(other), kind_(kind), margin_(margin) {
    // The followed widget's events reapply the rule; the first apply() is needed because no event
    // comes for the geometry it already has.
    other->installEventFilter(this);
    apply();
  }

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override {
    if (watched == other_ && (event->type() == QEvent::Resize || event->type() == QEvent::Move)) apply();
    return false;
  }

 private:
  // The other widget's rectangle in the coordinates the view is placed in.
  QRect otherRect() const {
    QWidget *parent = view_->parentWidget();
    // The parent's own rect starts at (0, 0), which is already the view's coordinate system. Other
    // widgets go through global coordinates, and a view without a parent is placed in those
    // directly.
    if (parent == other_) return other_->rect();
    QPoint topLeft = other_->mapToGlobal(QPoint(0, 0));
    if (parent != nullptr) topLeft = parent->mapFromGlobal(topLeft);
    return QRect(topLeft, other_->size());
  }
  void apply() {
    // Only the view owns this object, so the other widget can be destroyed first; its QPointer is
    // null from then on.
    if (view_ == nullptr || other_ == nullptr) return;
    QRect r = otherRect();
    if (kind_ == Kind::pin) {
      // Shifts without shrinking: another widget at (10, 20) sized 100x50 with margin 5 gives (15,
      // 25), still 100x50.
      view_->setGeometry(r.translated(margin_, margin_));
    } else {
      QRect g(QPoint(0, 0), view_->size());
      // In a 200x100 parent a 50x20 view gets the centre (99, 49) and so the top left (75, 40).
      g.moveCenter(r.center());
      view_->move(g.topLeft());
    }
  }
  QPointer<QWidget> view_, other_;
  Kind kind_;
  int margin_;
};

// Starts a window-manager move when the window's own background is pressed.
class BackgroundDrag : public QObject {
 public:
  explicit BackgroundDrag(QWidget *window) : QObject(window), window_(window) { window->installEventFilter(this); }

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override {
    // A press that a child widget accepts does not get here, so controls keep working.
    if (watched != window_ || event->type() != QEvent::MouseButtonPress) return false;
    auto *press = static_cast<QMouseEvent *>(event);
    // The window handle is null until the native window has been created.
    if (press->button() != Qt::LeftButton || window_->windowHandle() == nullptr) return false;
    // When the platform cannot start a move the result is false, and the window handles the press
    // as usual.
    return window_->windowHandle()->startSystemMove();
  }

 private:
  QWidget *window_;
};

}  // namespace

QObject *pin(QWidget *view, QWidget *other, int margin) {
  return new ViewConstraint(view, other, ViewConstraint::Kind::pin, margin);
}

QObject *centre(QWidget *view, QWidget *other) {
  return new ViewConstraint(view, other, ViewConstraint::Kind::centre, 0);
}

void applyTransparentTitlebar(QWidget *window) {
  if (window->findChild<BackgroundDrag *>(QString(), Qt::FindDirectChildrenOnly) != nullptr) return;
  new BackgroundDrag(window);
}

void positionOnMainScreen(QWidget *window) {
  QScreen *screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  QRect s = screen->geometry();
  QSize w = window->frameGeometry().size();
  // On a 1920x1080 screen at (0, 0), a window of 800x600 with its frame lands at (560, 48). The
  // screen's own origin is added for desktops where it is not (0, 0).
  int x = s.x() + qRound((s.width() - w.width()) * 0.5);
  int y = s.y() + qRound((s.height() - w.height()) * 0.1);
  window->move(x, y);
}

void showPopupBelow(QWidget *popup, QWidget *anchor) {
  // The popup is not shown yet, so its size must be settled before the position is worked out from
  // it.
  popup->adjustSize();
  const QSize size = popup->size();
  const QPoint corner = anchor->mapToGlobal(QPoint(0, 0));
  QPoint at(corner.x(), corner.y() + anchor->height());
  const QRect window = anchor->window()->geometry();
  // QRect::right() is left + width - 1, hence the + 1. A window at 100, 400 wide, lets a 150 wide
  // popup start at 350 at most. The inner max keeps the upper bound from falling under the lower
  // one, which std::clamp does not allow; a popup that is too wide starts at the left edge.
  at.setX(std::clamp(at.x(), window.left(), std::max(window.left(), window.right() + 1 - size.width())));
  if (QScreen *screen = anchor->screen()) {
    const QRect area = screen->availableGeometry();
    // Done after the window's limits, so the screen wins where the window hangs over its edge.
    at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() + 1 - size.width())));
    // With the area ending at 1040, a 30 high anchor at 1000 and a 100 high popup, 1130 is too low
    // and the popup goes to 900.
    if (at.y() + size.height() > area.bottom() + 1) at.setY(std::max(area.top(), corner.y() - size.height()));
  }
  popup->move(at);
  popup->show();
}

void placeOnScreen(QWidget *window) {
  QScreen *screen = window->isVisible() ? window->screen() : QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect free = screen->availableGeometry();
  // Before the window is shown its frame is not known; the title bar is
  // allowed for all the same.
  const QMargins frame = window->isVisible() ? QMargins(window->geometry().left() - window->frameGeometry().left(),
                                                        window->geometry().top() - window->frameGeometry().top(),
                                                        window->frameGeometry().right() - window->geometry().right(),
                                                        window->frameGeometry().bottom() - window->geometry().bottom())
                                             : QMargins(4, 30, 4, 4);
  // The room is for the contents without the frame: a free area of 1920x1040 at (0, 0) less the
  // assumed margins leaves 1912x1006 at (4, 30).
  const QRect room = free.marginsRemoved(frame);
  QRect inner = window->geometry();
  // The minimum size is applied last, so it holds even where it exceeds the room.
  inner.setSize(inner.size().boundedTo(room.size()).expandedTo(window->minimumSize()));
  // Qt sets WA_Moved once a window has been given a position; such a position is kept and only
  // clamped below.
  if (!window->testAttribute(Qt::WA_Moved)) inner.moveCenter(room.center());
  inner.moveLeft(std::clamp(inner.left(), room.left(), std::max(room.left(), room.right() - inner.width() + 1)));
  inner.moveTop(std::clamp(inner.top(), room.top(), std::max(room.top(), room.bottom() - inner.height() + 1)));
  if (inner.size() != window->size()) window->resize(inner.size());
  // move() takes the frame's corner while `inner` is the contents, so contents at (4, 30) with the
  // assumed margins mean a move to (0, 0).
  const QPoint at = inner.topLeft() - QPoint(frame.left(), frame.top());
  if (window->pos() != at) window->move(at);
}

QWidget *topLevelWindowNamed(const QString &name) {
  for (QWidget *w : QApplication::topLevelWidgets())
    if (w->objectName() == name) return w;
  return nullptr;
}
