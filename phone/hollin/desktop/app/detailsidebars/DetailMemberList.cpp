/*
 * Keeps a group's members in step in three places: the vector the cells paint from, the adapter's
 * rows that give the view its indexes, and the watch on the members' avatars. setMembers() renews
 * all three and the widget's height. A press is turned into a row and then a member, and the
 * highlight lasts as long as the delegate's call.
 */
#include "phone/hollin/desktop/app/detailsidebars/DetailMemberList.h"

#include <QMouseEvent>
#include <QPointer>

#include "phone/hollin/desktop/app/helpers/IsolatedName.h"
#include "phone/hollin/desktop/app/view/lists/ListAdapter.h"

// The observer given to the avatars in place of the list itself. Its QPointer becomes null when
// the list is gone, so a late call does nothing. It is not told which avatar changed, so the whole
// viewport is redrawn.
class DetailMemberList::AvatarWatch : public AvatarObserver {
 public:
  explicit AvatarWatch(DetailMemberList *list) : list_(list) {}
  void updateView() override {
    if (list_) list_->viewport()->update();
  }

 private:
  QPointer<DetailMemberList> list_;
};

DetailMemberList::DetailMemberList(QWidget *parent)
    : QZListView(parent), adapter_(new ListAdapter(this)), avatarWatch_(std::make_shared<AvatarWatch>(this)) {
  setFrameShape(QFrame::NoFrame);
  setFocusPolicy(Qt::NoFocus);
  setSelectionMode(QAbstractItemView::NoSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setUniformItemSizes(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The rows lie on the pane's own background.
  viewport()->setAutoFillBackground(false);
  setModel(adapter_);
  setItemDelegate(new DetailMemberCell(this));
}

DetailMemberList::~DetailMemberList() { watchAvatars(false); }

// Works on whatever members_ holds now, so it has to run with false before the vector changes and
// with true after.
void DetailMemberList::watchAvatars(bool on) {
  for (const GroupDetailSidebarViewModel::Member &m : members_) {
    if (!m.avatar) continue;
    if (on) m.avatar->addObserver(avatarWatch_);
    else m.avatar->removeObserver(avatarWatch_.get());
  }
}

void DetailMemberList::setMembers(std::vector<GroupDetailSidebarViewModel::Member> members) {
  watchAvatars(false);
  members_ = std::move(members);
  watchAvatars(true);
  std::vector<ListAdapter::Row> rows;
  rows.reserve(members_.size());
  for (const GroupDetailSidebarViewModel::Member &m : members_) {
    ListAdapter::Row row;
    // DetailMemberCell paints from members_, not from these strings.
    row.id = static_cast<uint64_t>(m.index);
    row.title = isolatedName(QString::fromStdString(m.name));
    row.subtitle = m.isAdmin ? QStringLiteral("admin") : QString();
    rows.push_back(std::move(row));
  }
  adapter_->setRows(std::move(rows));
  // Ten members make 480 pixels; an empty group shrinks the list to nothing.
  setFixedHeight(static_cast<int>(members_.size()) * DetailMemberCell::rowHeight);
  // A row whose member changed in place is drawn again.
  viewport()->update();
}

QRect DetailMemberList::rowRect(size_t row) const {
  return visualRect(adapter_->index(static_cast<int>(row)));
}

void DetailMemberList::mousePressEvent(QMouseEvent *event) {
  event->accept();
  if (event->button() != Qt::LeftButton && event->button() != Qt::RightButton) return;
  const int row = indexAt(event->position().toPoint()).row();
  // A press below the last row gives an invalid index, whose row is -1.
  if (row < 0 || size_t(row) >= members_.size()) return;
  // A copy: the delegate's menu may change the rows while it is open.
  const GroupDetailSidebarViewModel::Member member = members_[size_t(row)];
  highlighted_ = row;
  // repaint() draws at once, so the highlight is visible before the delegate's call starts;
  // update() would wait for the event loop.
  viewport()->repaint(rowRect(size_t(row)));
  if (delegate) delegate->memberCellClicked(member);
  highlighted_ = -1;
  // The whole viewport, as the pressed row may have moved or gone during the call.
  viewport()->update();
}

// A second press within the double-click time is a press too.
void DetailMemberList::mouseDoubleClickEvent(QMouseEvent *event) { mousePressEvent(event); }

// The base class is not called here or for moves, so the view's own click and drag handling stays
// out.
void DetailMemberList::mouseReleaseEvent(QMouseEvent *event) { event->accept(); }

void DetailMemberList::mouseMoveEvent(QMouseEvent *event) { event->accept(); }
