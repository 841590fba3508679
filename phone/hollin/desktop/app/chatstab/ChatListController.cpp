/*
 * Shows one view model's entries in a list view and keeps the selected row and the view model's
 * current id in step. A new-rows broadcast runs stubsAllNew, which refills the adapter, then
 * restores the selection by id and reports the result. In the other direction a click reaches
 * selectionChanged, which hands the row's id to the view model. Rows are painted by the delegate
 * straight from the entries: chat rows by hand, call rows by rendering a hidden widget. The view
 * model is held weakly, so methods that need it lock it first and do without when it is gone.
 */
#include "phone/hollin/desktop/app/chatstab/ChatListController.h"

#include <QAbstractItemView>
#include <QGridLayout>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollBar>
#include <algorithm>

#include "phone/hollin/desktop/app/callcells/CallListCell.h"
#include "phone/hollin/desktop/app/chatstab/ChatListCell.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/mainwindow/ViewController.h"
#include "phone/hollin/desktop/app/models/Avatar.h"
#include "phone/hollin/desktop/app/models/appviews/ApplicationViewModel.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "phone/hollin/desktop/app/view/customviews/AvatarView.h"

namespace {
using ListType = ChatStubsModel::ChatListType;

void info(std::string_view function, const std::string &message) { logInfo("VIEW", function, message); }

// Paints the list's visible rows again; many pictures arriving together
// make one paint.
class ListRepaint : public AvatarObserver {
 public:
  explicit ListRepaint(QObject *view) : view_(qobject_cast<QAbstractItemView *>(view)) {}
  void updateView() override {
    if (view_) view_->viewport()->update();
  }

 private:
  QPointer<QAbstractItemView> view_;
};

struct EmptyTexts {
  const char *major, *minor;
};
EmptyTexts emptyTextsOf(ListType type) {
  switch (type) {
    case ListType::favourites: return {"favorites_empty_title", "favorites_empty_text"};
    case ListType::calls: return {"calls_empty_title", "calls_empty_text"};
    default: return {"chats_empty_title", "chats_empty_text"};
  }
}
}  // namespace

// --- rows ---

ChatListRowDelegate::ChatListRowDelegate(std::function<const ListEntry *(int row)> entryAt, QObject *parent)
    : QStyledItemDelegate(parent), entryAt_(std::move(entryAt)), repaint_(std::make_shared<ListRepaint>(parent)),
      avatarStamp_(new AvatarView), callStamp_(new CallListCell) {
  avatarStamp_->resize(ChatListCell::avatarSize, ChatListCell::avatarSize);
  avatarStamp_->setAttribute(Qt::WA_DontShowOnScreen);
  callStamp_->setAttribute(Qt::WA_DontShowOnScreen);
}

// A delegate is not a widget and so cannot be the parent of the two stamps; they are deleted by
// hand.
ChatListRowDelegate::~ChatListRowDelegate() {
  delete avatarStamp_;
  delete callStamp_;
}

QSize ChatListRowDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const {
  // No width of its own: a row is as wide as the list.
  (void)option;
  return QSize(0, ChatListCell::rowHeight);
}

void ChatListRowDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const {
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  if (option.state & QStyle::State_Selected) {
    QPainterPath box;
    box.addRoundedRect(QRectF(option.rect), 3.0, 3.0);
    painter->fillPath(box, ChatListCell::selectionColour());
    painter->setPen(ChatListCell::selectionColour());
    painter->drawPath(box);
  }
  // Null once the view model is gone or the row is past its list. Both casts then fail and the row
  // shows the selection box at most.
  const ListEntry *entry = entryAt_(index.row());
  if (const auto *chat = dynamic_cast<const ChatListEntry *>(entry)) {
    paintChat(painter, option.rect, *chat);
  } else if (const auto *call = dynamic_cast<const CallListEntry *>(entry)) {
    watch(call->avatar);
    callStamp_->resize(option.rect.size());
    callStamp_->configure(*call);
    callStamp_->setAttribute(Qt::WA_NoSystemBackground);
    // Drawn apart and then placed: a widget rendered straight through the
    // list's painter lands offset by where the list sits in its window.
    const qreal ratio = painter->device()->devicePixelRatioF();
    // The image is sized in device pixels: a row of 300 by 60 at ratio 2 needs 600 by 120, and the
    // ratio set on the image brings it back to 300 by 60 when drawn.
    const QSize pixels = (QSizeF(option.rect.size()) * ratio).toSize();
    if (callRow_.size() != pixels) callRow_ = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
    callRow_.setDevicePixelRatio(ratio);
    // The image still holds the last call row, and DrawChildren leaves out the widget's
    // background. Clearing to transparent removes the old row and lets the selection box show
    // through.
    callRow_.fill(Qt::transparent);
    callStamp_->render(&callRow_, QPoint(), QRegion(), QWidget::DrawChildren);
    painter->drawImage(option.rect.topLeft(), callRow_);
  }
  painter->restore();
}

void ChatListRowDelegate::watch(const std::shared_ptr<Avatar> &avatar) const {
  // Only the cache's targets get pictures later.
  if (!avatar || !avatar->targetId()) return;
  // The raw pointer is only the key; the weak value keeps the map from holding avatars alive and
  // shows whether the address still belongs to the same one.
  auto [at, added] = watched_.try_emplace(avatar.get(), avatar);
  if (!added) {
    // A record freed since may have left its address to a new one.
    if (at->second.lock() == avatar) return;
    at->second = avatar;
  }
  avatar->addObserver(repaint_);
  // The sweep limit grows with the survivors, so dead records are not searched for at each new
  // avatar. With 100 left the next sweep is at 256, with 300 left at 600.
  if (watched_.size() < sweepAt_) return;
  std::erase_if(watched_, [](const auto &entry) { return entry.second.expired(); });
  sweepAt_ = std::max<size_t>(256, watched_.size() * 2);
}

void ChatListRowDelegate::paintChat(QPainter *painter, const QRect &rect, const ChatListEntry &entry) const {
  const ChatListCellContent c = ChatListCell::configure(entry, ChatListCell::avatarSize);
  const int pad = 10, avatar = ChatListCell::avatarSize;
  const QRect avatarRect(rect.left() + pad, rect.top() + (rect.height() - avatar) / 2, avatar, avatar);
  watch(entry.avatar);
  avatarStamp_->setAvatar(entry.avatar);
  avatarStamp_->setPresence(entry.presence);
  painter->save();
  painter->translate(avatarRect.topLeft());
  avatarStamp_->paintAvatar(*painter);
  painter->restore();

  // QRect::right() is the last pixel inside. In a row starting at 0 the avatar covers 10 to 49 and
  // the text begins at 59.
  const int textLeft = avatarRect.right() + pad;
  const int right = rect.right() - pad;
  QFont titleFont = painter->font();
  titleFont.setPixelSize(14);
  titleFont.setBold(true);
  QFont small = painter->font();
  small.setPixelSize(12);
  QFont preview = painter->font();
  preview.setPixelSize(14);

  // Top line: the time at the right, the muted marker before it.
  painter->setFont(small);
  const QFontMetrics smallMetrics(small);
  const int timeWidth = smallMetrics.horizontalAdvance(c.timestamp);
  const QRect timeRect(right - timeWidth, rect.top() + 10, timeWidth, 18);
  painter->setPen(c.timestampColour);
  painter->drawText(timeRect, Qt::AlignRight | Qt::AlignVCenter, c.timestamp);
  // Space is handed leftwards from the time. If the time starts at 250, the title may run to 244;
  // with the marker, which takes 12 pixels from 232, it ends at 228.
  int titleRight = timeRect.left() - 6;
  if (c.mutedShown) {
    const QPixmap muted = AvatarView::asset(QStringLiteral("muted"));
    const QRect mutedRect(titleRight - 12, timeRect.top() + 3, 12, 12);
    if (!muted.isNull()) painter->drawPixmap(mutedRect, muted);
    else painter->drawText(mutedRect, Qt::AlignCenter, QStringLiteral("∅"));
    titleRight = mutedRect.left() - 4;
  }
  painter->setFont(titleFont);
  painter->setPen(QGuiApplication::palette().color(QPalette::WindowText));
  const QRect titleRect(textLeft, rect.top() + 10, std::max(0, titleRight - textLeft), 18);
  painter->drawText(titleRect, Qt::AlignLeft | Qt::AlignVCenter,
                    QFontMetrics(titleFont).elidedText(c.title, Qt::ElideRight, titleRect.width()));

  // Second line: the unread badge at the right, the preview cut at its end.
  int lineRight = right;
  if (c.badgeShown) {
    // A digit 7 pixels wide would give 17 and is widened to 20; a text of 21 gives 31. The corner
    // radius of 9 is half the height, which makes the ends round.
    const int w = std::max(20, smallMetrics.horizontalAdvance(c.unreadText) + 10);
    const QRect badge(right - w, rect.top() + 32, w, 18);
    QPainterPath path;
    path.addRoundedRect(QRectF(badge), 9, 9);
    painter->fillPath(path, c.badgeColour);
    painter->setPen(c.badgeColour);
    painter->drawPath(path);
    painter->setFont(small);
    painter->setPen(Qt::white);
    painter->drawText(badge, Qt::AlignCenter, c.unreadText);
    lineRight = badge.left() - 6;
  }
  painter->setFont(preview);
  painter->setPen(c.secondLineColour);
  const QRect lineRect(textLeft, rect.top() + 32, std::max(0, lineRight - textLeft), 18);
  painter->drawText(lineRect, Qt::AlignLeft | Qt::AlignVCenter,
                    QFontMetrics(preview).elidedText(c.secondLine, Qt::ElideRight, lineRect.width()));
}

// --- list ---

ChatListController::ChatListController(QWidget *parent)
    : QWidget(parent), table_(new QListView(this)), adapter_(new ListAdapter(this)), major_(new QLabel(this)),
      minor_(new QLabel(this)) {
  setObjectName("ChatListController");
  table_->setObjectName("table");
  major_->setObjectName("noEntriesTextMajor");
  minor_->setObjectName("noEntriesTextMinor");
  major_->setAlignment(Qt::AlignCenter);
  minor_->setAlignment(Qt::AlignCenter);
  minor_->setWordWrap(true);
  QFont big = major_->font();
  big.setPixelSize(16);
  big.setBold(true);
  major_->setFont(big);
  auto *empty = new QWidget(this);
  auto *emptyColumn = new QVBoxLayout(empty);
  emptyColumn->addStretch();
  emptyColumn->addWidget(major_);
  emptyColumn->addWidget(minor_);
  emptyColumn->addStretch();
  auto *grid = new QGridLayout(this);
  grid->setContentsMargins(0, 0, 0, 0);
  // The empty texts and the table share one cell, so hiding the table is enough to uncover the
  // texts.
  grid->addWidget(empty, 0, 0);
  grid->addWidget(table_, 0, 0);
  table_->setModel(adapter_);
  // The table has to be the parent: the delegate casts its parent to the item view it repaints
  // when a picture arrives.
  table_->setItemDelegate(new ChatListRowDelegate([this](int row) { return entryAt(row); }, table_));
  table_->setSelectionMode(QAbstractItemView::SingleSelection);
  table_->setUniformItemSizes(true);
  table_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  table_->setFrameShape(QFrame::NoFrame);
  table_->setContextMenuPolicy(Qt::PreventContextMenu);
  table_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Over the empty texts while it shows.
  table_->raise();
  // Hidden until the first reload with rows.
  table_->hide();
  // Comes after setModel, which gives the view a new selection model; a connection made earlier
  // would miss it.
  connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { selectionChanged(); });
  signedIn = [this] { return mainViewController && mainViewController->applicationViewModel != nullptr; };
}

ChatListController::~ChatListController() { observers_.clear(); }

std::string ChatListController::listName() const {
  std::shared_ptr<ChatListViewModel> vm = viewModel.lock();
  if (vm && vm->model->type == ListType::favourites) return "favourites";
  if (vm && vm->model->type == ListType::calls) return "calls";
  return "chats";
}

const ListEntry *ChatListController::entryAt(int row) const {
  std::shared_ptr<ChatListViewModel> vm = viewModel.lock();
  // The adapter holds the rows of the last reload while the entries are read live, so a row can be
  // asked for that chatList no longer has.
  if (!vm || row < 0 || static_cast<size_t>(row) >= vm->chatList.size()) return nullptr;
  return vm->chatList[static_cast<size_t>(row)].get();
}

void ChatListController::viewModelChanged() {
  std::shared_ptr<ChatListViewModel> vm = viewModel.lock();
  if (!vm) return;
  const EmptyTexts texts = emptyTextsOf(vm->model->type);
  major_->setText(l10n::localized(texts.major));
  minor_->setText(l10n::localized(texts.minor));
  observers_.clear();
  QPointer<ChatListController> self(this);
  observers_.push_back(NotificationCenter::defaultCenter().addObserver(
      vm->model->type == ListType::calls ? Broadcasts::newCallStubs() : Broadcasts::newChatStubs(), vm.get(),
      [self](const Notification &) {
        if (self) self->stubsAllNew();
      }));
  // Rebinding to another kind of list must end the bottom check, and rebinding the chats list must
  // not leave two connections that would each ask for a page.
  disconnect(scrollWatch_);
  if (vm->model->type == ListType::chats)
    scrollWatch_ = connect(table_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { bottomCheck(); });
  stubsAllNew();
  // After the reload, since that may have just made the first entry current.
  vm->announceCurrentChat();
}

void ChatListController::showEvent(QShowEvent *event) {
  QWidget::showEvent(event);
  info("viewDidAppear()", "Chat list (" + listName() + ") appeared");
  if (std::shared_ptr<ChatListViewModel> vm = viewModel.lock()) vm->announceCurrentChat();
}

void ChatListController::stubsAllNew() {
  std::shared_ptr<ChatListViewModel> vm = viewModel.lock();
  if (!vm) return;
  const std::string name = listName();
  info("stubsAllNew()", "View model " + name + " list count is " + std::to_string(vm->chatList.size()));
  // Must precede the selection: selectRow checks against the adapter's row count and would clear
  // the selection for a row not yet in it.
  adapter_->setRows(ListAdapter::rowsOf(vm->chatList));
  if (!vm->chatList.empty()) {
    info("stubsAllNew()", "Reloading chat list (" + name + ")");
    table_->show();
    table_->viewport()->update();
    if (!vm->currentId()) {
      info("stubsAllNew()", "No chat list entry selected. Selecting first entry");
      selectRow(0);
    } else {
      selectChat(*vm->currentId(), false);
    }
  } else {
    info("stubsAllNew()", "Hiding " + name + " list");
    // isVisibleTo ignores whether the tab itself is in front, so it tells just whether the table
    // was hidden here. The current id is dropped once, as the last rows go, and not at each
    // further empty reload.
    if (table_->isVisibleTo(this)) {
      vm->setCurrentId(std::nullopt);
      table_->hide();
    }
  }
  setInitialised(signedIn() && vm->initialised);
  if (reloaded) reloaded(!vm->chatList.empty());
}

void ChatListController::setInitialised(bool now) {
  const bool was = initialised_;
  initialised_ = now;
  std::shared_ptr<ChatListViewModel> vm = viewModel.lock();
  // Only the step from false to true on the chats list goes on. The flag is stored above in the
  // other cases too, so a later false, as at sign-out, lets the next load report again.
  if (was || !now || !vm || vm->model->type != ListType::chats) return;
  info("initialised", "Telling main view that chats loaded");
  if (mainViewController && mainViewController->applicationViewModel &&
      !mainViewController->applicationViewModel->chatListLoaded())
    mainViewController->applicationViewModel->setChatListLoaded(true);
}

void ChatListController::selectRow(int row) {
  if (row < 0 || row >= adapter_->rowCount()) {
    table_->selectionModel()->clearSelection();
    return;
  }
  const QModelIndex index = adapter_->index(row);
  // selectionChanged fires only if the selection differs, so reselecting the same row does not
  // write the current id; selectChat sets it itself.
  table_->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
}

void ChatListController::selectionChanged() {
  const QModelIndexList selected = table_->selectionModel()->selectedIndexes();
  const int row = selected.isEmpty() ? -1 : selected.front().row();
  info("tableViewSelectionDidChange(_:)", listName() + " list table-selection changed to " + std::to_string(row));
  std::shared_ptr<ChatListViewModel> vm = viewModel.lock();
  // An emptied selection leaves the current id as it was, so selectChat can deselect without
  // losing the id it has just set.
  if (!vm || row < 0 || static_cast<size_t>(row) >= vm->chatList.size()) return;
  vm->setCurrentId(vm->chatList[static_cast<size_t>(row)]->id());
}

void ChatListController::selectChat(uint64_t id, bool scrollToChat) {
  std::shared_ptr<ChatListViewModel> vm = viewModel.lock();
  if (!vm) return;
  info("selectChat(id:scrollToChat:)", "Trying to select " + std::to_string(id));
  // Set before the search, so an id without a row yet can be selected by a later reload that
  // brings its row.
  vm->setCurrentId(id);
  for (size_t i = 0; i < vm->chatList.size(); i++) {
    if (vm->chatList[i]->id() != id) continue;
    selectRow(static_cast<int>(i));
    if (scrollToChat) table_->scrollTo(adapter_->index(static_cast<int>(i)));
    return;
  }
  if (vm->model->type == ListType::calls) {
    info("selectChat(id:scrollToChat:)", "Previously selected recentID doesn't exist. Selecting first entry");
    // selectionChanged then replaces the missing id with the first entry's; with no rows this just
    // clears the selection.
    selectRow(0);
    if (adapter_->rowCount() > 0) table_->scrollToTop();
  } else {
    info("selectChat(id:scrollToChat:)", "Couldn't find " + std::to_string(id) + ". Deselecting all.");
    table_->selectionModel()->clearSelection();
  }
}

void ChatListController::selectChat(const QString &id, bool scrollToChat) {
  std::shared_ptr<ChatListViewModel> vm = viewModel.lock();
  if (!vm || vm->model->type != ListType::chats) return;
  bool ok = false;
  const uint64_t value = id.toULongLong(&ok, 10);
  // toULongLong also takes leading blanks and a plus sign; the digit test turns away texts such as
  // "+12".
  if (!ok || id.isEmpty() || !id.front().isDigit()) return;
  selectChat(value, scrollToChat);
}

void ChatListController::scrollToTop() {
  if (adapter_->rowCount() > 0) table_->scrollToTop();
}

void ChatListController::bottomCheck() {
  std::shared_ptr<ChatListViewModel> vm = viewModel.lock();
  if (!vm || vm->model->type != ListType::chats) return;
  const QScrollBar *bar = table_->verticalScrollBar();
  // Scrolling is per pixel: 20 rows of 60 in a view 600 high give a maximum of 600, so 599 returns
  // and 600 asks for more.
  if (bar->value() < bar->maximum()) return;
  info("bottomCheck", "Reached the bottom of chat list. Asking for more chats...");
  vm->model->requestMoreChats();
}
