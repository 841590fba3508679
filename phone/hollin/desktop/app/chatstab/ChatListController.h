#pragma once
// One sidebar list (chats, favourites or calls, whichever its view model
// serves) in a list view with painted rows: it reloads when the view model
// announces new rows, keeps the selection by id across reloads, turns the
// user's choice into the view model's current entry, asks for another page
// when the chats list is scrolled to its bottom, shows the list's empty
// texts while it has no rows, and tells the main window once that the
// chats list has loaded. Main thread only.

#include <QImage>
#include <QLabel>
#include <QListView>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

#include "phone/hollin/desktop/app/models/events/Broadcast.h"
#include "phone/hollin/desktop/app/models/listviews/ChatListViewModel.h"
#include "phone/hollin/desktop/app/view/lists/ListAdapter.h"

class Avatar;
class AvatarObserver;
class AvatarView;
class CallListCell;
class ViewController;

// Paints the rows of a list from its view model's entries: chat rows for
// conversations, call rows for calls, and the selection as a light-blue
// rounded box. A row's picture may arrive after the row was painted: the
// list is painted again then, not only at its next change.
class ChatListRowDelegate : public QStyledItemDelegate {
 public:
  explicit ChatListRowDelegate(std::function<const ListEntry *(int row)> entryAt, QObject *parent = nullptr);
  ~ChatListRowDelegate() override;
  void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
  QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

 private:
  void paintChat(QPainter *painter, const QRect &rect, const ChatListEntry &entry) const;
  // The stamps observe only the avatar painted last, so every avatar that
  // was painted is observed here, once.
  void watch(const std::shared_ptr<Avatar> &avatar) const;
  std::function<const ListEntry *(int row)> entryAt_;
  std::shared_ptr<AvatarObserver> repaint_;
  mutable std::unordered_map<const Avatar *, std::weak_ptr<Avatar>> watched_;
  mutable size_t sweepAt_ = 256;
  // One widget of each kind drawn into the rows, never shown.
  AvatarView *avatarStamp_;
  CallListCell *callStamp_;
  // The call row is drawn here first; kept between rows so that a scroll
  // does not allocate a picture for each row it paints.
  mutable QImage callRow_;
};

class ChatListController : public QWidget {
  Q_OBJECT

 public:
  explicit ChatListController(QWidget *parent = nullptr);
  ~ChatListController() override;

  // Not owned; gives the application view model.
  QPointer<ViewController> mainViewController;
  std::weak_ptr<ChatListViewModel> viewModel;
  // Whether the user is signed in; by default whether the main window has
  // its application view model.
  std::function<bool()> signedIn;
  // After each reload, whether the list has rows (the calls tab shows its
  // detail pane by it).
  std::function<void(bool hasRows)> reloaded;

  // (Re)binds to viewModel: texts, observers, reload, announce.
  void viewModelChanged();
  void bindViewModel() { viewModelChanged(); }
  void stubsAllNew();
  void selectChat(uint64_t id, bool scrollToChat);
  // Only the chats list, and only a decimal id.
  void selectChat(const QString &id, bool scrollToChat);
  bool initialised() const { return initialised_; }
  void setInitialised(bool initialised);
  void scrollToTop();

  QListView *table() const { return table_; }
  ListAdapter *adapter() const { return adapter_; }
  QLabel *noEntriesTextMajor() const { return major_; }
  QLabel *noEntriesTextMinor() const { return minor_; }
  // The list's name in log lines.
  std::string listName() const;

 protected:
  void showEvent(QShowEvent *event) override;

 private:
  void selectionChanged();
  void bottomCheck();
  void selectRow(int row);
  const ListEntry *entryAt(int row) const;
  QListView *table_;
  ListAdapter *adapter_;
  QLabel *major_, *minor_;
  bool initialised_ = false;
  std::vector<ObserverToken> observers_;
  QMetaObject::Connection scrollWatch_;
};
