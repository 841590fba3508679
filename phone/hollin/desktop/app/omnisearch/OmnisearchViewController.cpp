/*
 * Turns typing in the search field into searches and their results into navigation or calls. Each
 * edit runs performOmnisearch, which moves the results list into the host's container, shows it
 * and hands the text to `searches_`; the answer fills the list or brings up its no-connection box.
 * Keys stay with the field, and eventFilter passes the arrows and Return on to the list, which
 * reports a choice back through the omnisearch...Clicked methods. The delegate must be set before
 * a search can run, and the handlers of a choice end in clearSearch.
 */
#include "phone/hollin/desktop/app/omnisearch/OmnisearchViewController.h"

#include <QFocusEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QVBoxLayout>

#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/helpers/LayoutHelpers.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/callviews/CallHelper.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"

OmnisearchViewController::OmnisearchViewController(QWidget *parent, OmnisearchSeams seams)
    : QWidget(parent),
      newGroupBeep_(std::move(seams.newGroupBeep)),
      links_(std::move(seams.links)),
      searches_(seams.worker ? *seams.worker : globalQueue(DispatchQos::userInteractive), MainQueue::shared()) {
  setObjectName(QStringLiteral("OmnisearchViewController"));
  // The search row, and under it the first-use hint while it shows.
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(8, 8, 8, 8);
  auto *row = new QHBoxLayout();
  row->setContentsMargins(0, 0, 0, 0);
  column_->addLayout(row);
  searchField_ = new QLineEdit(this);
  searchField_->setObjectName(QStringLiteral("searchField"));
  searchField_->setPlaceholderText(l10n::localized(QStringLiteral("omnisearch_placeholder")));
  searchField_->setClearButtonEnabled(true);
  row->addWidget(searchField_);
  makePlusMenu();
  row->addWidget(plusButton_);

  // The list starts as a hidden child of this widget and moves into the host's container at the
  // first search, since the delegate is not set yet here.
  resultsController_ = new OmnisearchResultsViewController(this, std::move(seams.inviteSheet));
  resultsController_->hide();
  resultsController_->delegate = this;

  searchField_->installEventFilter(this);
  // textEdited is emitted for the user's edits but not for setText, so clearSearch can empty the
  // field without coming back here.
  connect(searchField_, &QLineEdit::textEdited, this, [this] { controlTextDidChange(); });
}

OmnisearchViewController::~OmnisearchViewController() {
  // It may lie in the host's container, which does not own it.
  delete resultsController_.data();
}

bool OmnisearchViewController::searching() const {
  // Being visible is not enough: the list must also lie in the container the delegate names now.
  return resultsController_ && resultsController_->isVisible() && delegate &&
         resultsController_->parentWidget() == delegate->omnisearchResultsContainer();
}

void OmnisearchViewController::focusOmnisearchField() {
  logInfo("VIEW", "focusOmnisearchField()", "Focusing omnisearch field");
  searchField_->setFocus(Qt::ShortcutFocusReason);
  // With the old text selected, the first letter typed replaces it.
  searchField_->selectAll();
}

void OmnisearchViewController::clearSearch() {
  searchField_->setText(QString());
  if (resultsController_) resultsController_->hide();
}

void OmnisearchViewController::performOmnisearch() {
  const char *function = "performOmnisearch()";
  if (delegate == nullptr) {
    logError("VIEW", function, "No delegate assigned to OmnisearchViewController!!");
    return;
  }
  if (!resultsController_) return;
  QWidget *container = delegate->omnisearchResultsContainer();
  // Done at the first search and again if the host names another container. The old pin is deleted
  // before the new one is made, so that the list is tied to one container at a time.
  if (container != nullptr && resultsController_->parentWidget() != container) {
    resultsController_->setParent(container);
    delete pinned_.data();
    pinned_ = pin(resultsController_, container, 0);
  }
  // Must follow setParent, which hides a widget; raise then puts the list above its siblings in
  // the container.
  resultsController_->show();
  resultsController_->raise();
  std::string text = searchField_->text().toStdString();
  searches_.start(OmnisearchSearch{delegate->omnisearchSearch(), std::move(text)},
                  [this](std::optional<std::vector<SearchResults::Result>> results) {
                    if (!resultsController_) return;
                    // An empty vector is a successful search that found nothing and goes to the
                    // list as such; only a missing value counts as a failed connection.
                    if (results) {
                      resultsController_->results = std::move(*results);
                      resultsController_->reloadResults();
                    } else {
                      logWarning("VIEW", "performOmnisearch()",
                                 "Got nil for omnisearch results. Showing connection error");
                      resultsController_->showNoConnectionError();
                    }
                  });
}

void OmnisearchViewController::controlTextDidChange() {
  if (searchField_->text().isEmpty()) clearSearch();
  else performOmnisearch();
}

void OmnisearchViewController::controlTextDidEndEditing() { clearSearch(); }

bool OmnisearchViewController::eventFilter(QObject *watched, QEvent *event) {
  if (watched != searchField_) return QWidget::eventFilter(watched, event);
  if (event->type() == QEvent::FocusOut) {
    // A window that loses the screen, or a menu over it, ends no editing.
    Qt::FocusReason why = static_cast<QFocusEvent *>(event)->reason();
    if (why != Qt::ActiveWindowFocusReason && why != Qt::PopupFocusReason) controlTextDidEndEditing();
    // The event is only observed: returning false lets the field handle its loss of focus as well.
    return false;
  }
  if (event->type() != QEvent::KeyPress || !resultsController_) return false;
  switch (static_cast<QKeyEvent *>(event)->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      resultsController_->selectHighlightedRow();
      // True keeps the key from the field; the same holds for the arrows, which would otherwise
      // act on the text cursor.
      return true;
    case Qt::Key_Up:
      resultsController_->moveHighlight(OmnisearchResultsViewController::Direction::up);
      return true;
    case Qt::Key_Down:
      resultsController_->moveHighlight(OmnisearchResultsViewController::Direction::down);
      return true;
    case Qt::Key_Escape:
      // As the field's own cancel: the text goes, and with it the search.
      if (searchField_->text().isEmpty()) return false;
      clearSearch();
      return true;
    default:
      return false;
  }
}

void OmnisearchViewController::omnisearchGlobalClicked(const SearchResults::Global &entry) {
  const char *function = "omnisearchGlobalClicked(with:)";
  // An existing duologue is preferred; the user id is the fallback for a person without one. With
  // neither, nothing opens, but the search is still cleared.
  if (entry.duologueId) {
    logInfo("VIEW", function, "Clicked user with duologue ID " + *entry.duologueId);
    broadcast(Broadcasts::switchToChatRequest(), ChatRequest{.convid = *entry.duologueId});
  } else if (entry.userUid) {
    logInfo("VIEW", function, "Clicked user with User UID " + *entry.userUid);
    broadcast(Broadcasts::switchToChatRequest(), ChatRequest{.uid = *entry.userUid});
  } else {
    logInfo("VIEW", function, "Couldn't find any details to navigate to chat from search");
  }
  clearSearch();
}

void OmnisearchViewController::omnisearchConversationClicked(const std::string &convid) {
  broadcast(Broadcasts::switchToChatRequest(), ChatRequest{.convid = convid});
  clearSearch();
}

void OmnisearchViewController::omnisearchDialClicked(const UserNumber &dialstring, bool audioOnly) {
  CallHelper::shared().initiateCall(dialstring, audioOnly);
  clearSearch();
}

// Searches for what the field holds now, which need not be the text that failed.
void OmnisearchViewController::omnisearchTryAgain() { performOmnisearch(); }
