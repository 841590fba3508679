/*
 * Builds the entries of a town hall list, paints them as rows and turns mouse presses into calls
 * on an entry's delegate. Entries are filled first, then closed, and then showEntries hands a
 * range of them to the adapter, which holds only ids and names; the row delegate looks up the rest
 * in the entries while painting. Painting, hit testing and tooltips share townHallButtonRect, so
 * what is drawn and what reacts stay in step. A press is remembered as a row and a button, which
 * the painter reads for its mask and the release compares with its own position.
 */
#include "phone/hollin/desktop/app/view/calling/TownHallList.h"

#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QToolTip>
#include <algorithm>

#include "phone/hollin/desktop/app/helpers/IsolatedName.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/view/calling/CallImages.h"
#include "phone/hollin/desktop/app/view/lists/ListAdapter.h"

namespace {
constexpr const char *tag = "VIEW";
constexpr uint32_t presenterRole = 2;
constexpr int margin = 8, buttonSide = 24, spacing = 6, corner = 6;

using Button = TownHallList::Button;

// Paints an entry as the row of widgets it stands for.
class TownHallRowDelegate : public QStyledItemDelegate {
 public:
  explicit TownHallRowDelegate(TownHallList *list)
      : QStyledItemDelegate(list),
        list_(list),
        add_(callImage("presenterAdd")),
        remove_(callImage("presenterRemove")),
        hangup_(callImage("hangup")) {}

  // Reads the entry behind the row instead of the index's data, and draws nothing when the entries
  // have shrunk since the rows were set.
  void paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const override {
    const TownHallParticipantView *e = list_->entry(index.row());
    if (!e) return;
    const QRect row = option.rect;
    // The view paints its rows with one painter, so the pen, brush and hints changed here must not
    // leak into the next row.
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    // One pixel of height is left out for the separator at the row's bottom.
    QRect text(row.left() + margin, row.top(), row.width() - 2 * margin, row.height() - 1);
    for (Button b : {Button::hangup, Button::presenter}) {
      const QRect at = townHallButtonRect(row, *e, b);
      if (at.isEmpty()) continue;
      // The name gives way to each shown button; this has to be finished before the text is elided
      // to the width left.
      text.setRight(std::min(text.right(), at.left() - spacing));
      if (b == Button::hangup) {
        p->setPen(Qt::NoPen);
        p->setBrush(QColor(200, 60, 60));
        p->drawRoundedRect(at, corner, corner);
        p->drawPixmap(at.topLeft(), hangup_);
      } else {
        p->drawPixmap(at.topLeft(), e->presenter ? remove_ : add_);
      }
      if (list_->pressedRow() == index.row() && list_->pressedButton() == b) {
        // The press mask a button widget lays over itself.
        p->setPen(Qt::NoPen);
        p->setBrush(QColor(0, 0, 0, 64));
        p->drawRoundedRect(at, corner, corner);
      }
    }
    // Names come from the service: drawn as text, never read as markup.
    p->setPen(option.palette.color(QPalette::Text));
    p->drawText(text, Qt::AlignVCenter | Qt::AlignLeft,
                option.fontMetrics.elidedText(isolatedName(e->name.value_or(QString())), Qt::ElideRight, text.width()));
    if (e->bottomSeparatorShown) {
      // Without antialiasing the line stays one sharp pixel instead of being smeared over two.
      p->setRenderHint(QPainter::Antialiasing, false);
      p->setPen(QColor(0xdd, 0xdd, 0xdd));
      p->drawLine(row.left(), row.bottom(), row.right(), row.bottom());
    }
    p->restore();
  }

  QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const override {
    return QSize(option.rect.width(), TownHallList::rowHeight);
  }

 private:
  TownHallList *list_;
  QPixmap add_, remove_, hangup_;
};
}  // namespace

bool townHallPresenter(const CallInfo::Participant &p) { return p.role && *p.role == presenterRole; }

// QRect's right() is the last pixel inside, hence the + 1. For a row at 0,0 of 200 x 33, hangup
// lies at x 168, y 4; the next place starts 6 pixels further left, putting presenter at x 138, or
// at 168 when hangup is not shown. A button not shown, or none, gives an empty rectangle.
QRect townHallButtonRect(const QRect &row, const TownHallParticipantView &entry, Button which) {
  int right = row.right() - margin + 1;
  const int top = row.top() + (row.height() - 1 - buttonSide) / 2;
  for (auto [b, shown] : {std::pair{Button::hangup, entry.hangupButtonShown},
                          std::pair{Button::presenter, entry.presenterButtonShown}}) {
    if (!shown) continue;
    const QRect at(right - buttonSide, top, buttonSide, buttonSide);
    if (b == which) return at;
    right = at.left() - spacing;
  }
  return QRect();
}

// Leaves the delegate, the separator and the anchor as they were.
void TownHallParticipantView::configure(const CallInfo::Participant &p, uint32_t bits) {
  id = p.id;
  isSelf = p.isSelf;
  name = p.isSelf ? l10n::localized("call_participants_you_text") : QString::fromStdString(p.name);
  // One's own row has the button even without the permission to kick: there it means leaving.
  hangupButtonShown = (bits & CallPermittedActions::kickParticipants) || p.isSelf;
  presenter = townHallPresenter(p);
  presenterButtonShown = (bits & CallPermittedActions::makePresenters) != 0;
}

QString TownHallParticipantView::hangupToolTip() const {
  return l10n::localized(isSelf.value_or(false) ? "call_participants_kickSelf_tooltip"
                                                : "call_participants_kick_tooltip");
}

QString TownHallParticipantView::presenterToolTip() const {
  return l10n::localized(presenter ? "call_spotlight_speakerRemove_tooltip" : "call_spotlight_speakerAdd_tooltip");
}

std::string TownHallParticipantView::described() const {
  return std::to_string(id.value_or(0)) + " (" + name.value_or(QString()).toStdString() + ")";
}

// Each handler may end in a refresh that discards this entry: nothing of
// it is read after the delegate's call.
void TownHallParticipantView::hangupPressed() {
  if (!id || !isSelf || !name) return;
  TownHallParticipantViewDelegate *to = delegate;
  if (*isSelf) {
    logInfo(tag, "hangupPressed()", "Participants: user clicked kick participant on self " + described());
    if (to) to->removeSelfRequested();
  } else {
    logInfo(tag, "hangupPressed()", "Participants: user clicked kick participant " + described());
    if (to) to->hangupPressed(this);
  }
}

void TownHallParticipantView::mutePressed(bool) {
  if (!id || !name) return;
  logInfo(tag, "mutePressed", "Participants: user clicked mute participant " + described());
  if (delegate) delegate->muteToggleRequested(*id);
}

void TownHallParticipantView::presenterPressed() {
  if (!id || !name) return;
  logInfo(tag, "presenterPressed()", "Participants: user clicked toggle presenter on participant " + described());
  if (delegate) delegate->presenterToggleRequested(*id);
}

// Growing the vector may move the entries, so pointers got earlier from TownHallList::entry() do
// not outlive this call.
void TownHallEntries::add(const CallInfo::Participant &p, uint32_t bits, TownHallParticipantViewDelegate *delegate) {
  TownHallParticipantView &entry = participantViews.emplace_back();
  entry.delegate = delegate;
  entry.configure(p, bits);
}

// To be called after the last add(): an entry added later would not give this one its separator
// back.
void TownHallEntries::closeList() {
  if (!participantViews.empty()) participantViews.back().bottomSeparatorShown = false;
}

TownHallList::TownHallList(TownHallEntries *entries, QWidget *parent)
    : QListView(parent), entries_(entries), rows_(new ListAdapter(this)) {
  setModel(rows_);
  setItemDelegate(new TownHallRowDelegate(this));
  setSelectionMode(QAbstractItemView::NoSelection);
  setFocusPolicy(Qt::NoFocus);
  // Holds because sizeHint() gives each row the same height; the view then need not measure them
  // one by one.
  setUniformItemSizes(true);
  setFrameShape(QFrame::NoFrame);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setFixedHeight(0);
}

// The range is half open, and `to` must not exceed the number of entries, as the loop indexes
// unchecked. A reversed range becomes empty: from 5 to 3 is kept as 5 to 5, where the unsigned
// difference would otherwise wrap.
void TownHallList::showEntries(size_t from, size_t to) {
  from_ = from;
  to_ = std::max(from, to);
  std::vector<ListAdapter::Row> rows;
  rows.reserve(to_ - from_);
  for (size_t i = from_; i < to_; i++) {
    const TownHallParticipantView &e = entries_->participantViews[i];
    rows.push_back({e.id.value_or(0), isolatedName(e.name.value_or(QString())), {}, {}, 0});
  }
  // After a refresh the same row number may mean another participant, so a press begun before it
  // must not complete on release.
  pressedRow_ = -1;
  pressed_ = Button::none;
  rows_->setRows(std::move(rows));
  setFixedHeight(static_cast<int>(to_ - from_) * rowHeight);
  // Rows whose name stayed may show other buttons.
  viewport()->update();
}

TownHallParticipantView *TownHallList::entry(int row) const {
  if (row < 0) return nullptr;
  const size_t i = from_ + static_cast<size_t>(row);
  // The second bound covers the time between a change of the entries and the next showEntries(),
  // when the range may reach past the vector's end.
  return i < to_ && i < entries_->participantViews.size() ? &entries_->participantViews[i] : nullptr;
}

QRect TownHallList::buttonRect(int row, Button which) const {
  const TownHallParticipantView *e = entry(row);
  return e ? townHallButtonRect(visualRect(rows_->index(row)), *e, which) : QRect();
}

std::pair<int, Button> TownHallList::hit(const QPoint &at) const {
  // Off the rows this is -1, for which entry() is null and the button rectangles are empty, so the
  // loop finds nothing.
  const int row = indexAt(at).row();
  for (Button b : {Button::hangup, Button::presenter})
    if (buttonRect(row, b).contains(at)) return {row, b};
  return {-1, Button::none};
}

void TownHallList::setPressed(int row, Button which) {
  pressedRow_ = row;
  pressed_ = which;
  viewport()->update();
}

void TownHallList::mousePressEvent(QMouseEvent *event) {
  event->accept();
  if (event->button() != Qt::LeftButton) return;
  auto [row, which] = hit(event->position().toPoint());
  setPressed(row, which);
}

// The pressed button does not change while the mouse moves; only the release decides whether the
// pointer is still on it.
void TownHallList::mouseMoveEvent(QMouseEvent *event) { event->accept(); }

void TownHallList::mouseReleaseEvent(QMouseEvent *event) {
  event->accept();
  if (event->button() != Qt::LeftButton || pressed_ == Button::none) return;
  const auto [row, which] = hit(event->position().toPoint());
  // Compared before setPressed() clears the remembered press.
  const bool completed = row == pressedRow_ && which == pressed_;
  setPressed(-1, Button::none);
  TownHallParticipantView *e = completed ? entry(row) : nullptr;
  if (!e) return;
  if (which == Button::hangup) {
    // The anchor is set before the handler runs, since the delegate is handed this entry and the
    // entry may be gone afterwards. The rectangle is in the viewport's coordinates, matching the
    // anchor view.
    e->anchorView = viewport();
    e->anchorRect = buttonRect(row, which);
    e->hangupPressed();
  } else {
    e->presenterPressed();
  }
}

bool TownHallList::viewportEvent(QEvent *event) {
  if (event->type() != QEvent::ToolTip) return QListView::viewportEvent(event);
  auto *help = static_cast<QHelpEvent *>(event);
  const auto [row, which] = hit(help->pos());
  // Null whenever no button was hit, so below `which` is either hangup or presenter.
  const TownHallParticipantView *e = entry(row);
  if (e)
    QToolTip::showText(help->globalPos(), which == Button::hangup ? e->hangupToolTip() : e->presenterToolTip(),
                       viewport(), buttonRect(row, which));
  else
    QToolTip::hideText();
  // Handled here in both cases, so the base view does not go on to show a tooltip of its own.
  return true;
}
