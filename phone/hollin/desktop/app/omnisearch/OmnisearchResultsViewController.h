#pragma once
// The list of search results that the search field, the add-member panel
// and the call window's add-participant sidebar embed. The owner searches,
// stores the results and reloads; the list shows one row per result with
// one row highlighted for the keyboard, and reports the chosen result to
// its delegate by kind. It also holds the no-connection box with its
// try-again button and the tip shown when nothing was found. No part of it
// takes the keyboard focus: the search field keeps it while rows are
// clicked, since leaving the field clears the search.

#include <QFrame>
#include <QLabel>
#include <QListView>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "phone/hollin/desktop/app/omnisearch/OmnisearchResultCells.h"
#include "phone/hollin/desktop/app/omnisearch/OmnisearchResultsDelegate.h"
#include "phone/hollin/desktop/app/view/customviews/ClickableView.h"
#include "phone/hollin/desktop/app/view/customviews/ScrollViews.h"

class DispatchQueue;
class ListAdapter;

class OmnisearchResultsViewController : public QWidget, public ClickableTextFieldDelegate {
  Q_OBJECT

 public:
  enum class Direction { up, down };

  // The no-result tip's link opens `inviteSheet`, the application's invite
  // sheet; nothing happens without one.
  explicit OmnisearchResultsViewController(QWidget *parent = nullptr, std::function<void()> inviteSheet = {});
  ~OmnisearchResultsViewController() override;

  // Set by the embedding screen. The list does not own it; the screen
  // outlives the list it embeds.
  OmnisearchResultsDelegate *delegate = nullptr;
  // Gets the wheel events that reach the list, when set; the rows' own
  // scroll view has a delegate of its own.
  QPointer<QWidget> scrollDelegate;
  bool showInfoButtonOnResults = false;
  std::vector<SearchResults::Result> results;
  int highlightedRow() const { return highlightedRow_; }

  void reloadResults();
  void selectHighlightedRow();
  void moveHighlight(Direction direction);
  void showNoConnectionError();
  // A row's info button, with the row's index.
  void infoClickedInOmnisearch(int index);

  // Whether a row's info button waits for the core's conversation.
  bool infoPending(int row) const;
  // What the rows show, in order.
  std::vector<OmnisearchRow> rows() const;

  QZListView *resultTable() const { return resultTable_; }
  QWidget *noConnectionError() const { return noConnectionError_; }
  QPushButton *tryAgainButton() const { return tryAgainButton_; }
  QWidget *noResultTip() const { return noResultTip_; }
  ClickableTextField *noResultTipLink() const { return noResultTipLink_; }

  void textFieldClicked(QMouseEvent *event, const QString &identifier) override;

  // Where the duologue of an info click is asked for (a worker queue).
  DispatchQueue *infoQueue = nullptr;

 protected:
  void showEvent(QShowEvent *event) override;
  void wheelEvent(QWheelEvent *event) override;

 private:
  void tableViewSelectionDidChange();
  void omnisearchTryAgainBtnPressed();
  void setRowBackground(int row);

  std::function<void()> inviteSheet_;
  int highlightedRow_ = 0;
  QZListView *resultTable_;
  ListAdapter *adapter_;
  QFrame *noConnectionError_;
  QPushButton *tryAgainButton_;
  QWidget *noResultTip_;
  ClickableTextField *noResultTipLink_;
  // The users whose duologue an info click is waiting for.
  std::set<std::string> pendingInfo_;
};
