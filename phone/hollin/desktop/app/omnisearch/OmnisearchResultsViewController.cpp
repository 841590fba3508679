/*
 * Shows the results of a search and reports what the user picks to the delegate. The owner fills
 * results and then calls reloadResults, which rebuilds the model, puts the highlight on the first
 * row and shows either the table or the invite tip beneath it. Mouse and keyboard choices both end
 * in a change of selection, which tableViewSelectionDidChange turns into one delegate call by the
 * result's type. An info click answers at once when the conversation is known and otherwise goes
 * through a worker, with pendingInfo_ marking the people being asked about.
 */
#include "phone/hollin/desktop/app/omnisearch/OmnisearchResultsViewController.h"

#include <QGridLayout>
#include <QItemSelectionModel>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "phone/hollin/desktop/app/dispatch/DispatchQueue.h"
#include "phone/hollin/desktop/app/dispatch/WorkerHop.h"
#include "phone/hollin/desktop/app/ecapi/EcapiStringRequest.h"
#include "phone/hollin/desktop/app/helpers/IsolatedName.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/helpers/MarkedText.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/omnisearch/OmnisearchResultPainter.h"
#include "phone/hollin/desktop/app/view/lists/ListAdapter.h"

namespace {

QString localized(const char *key) { return l10n::localized(QString::fromLatin1(key)); }

}  // namespace

OmnisearchResultsViewController::OmnisearchResultsViewController(QWidget *parent, std::function<void()> inviteSheet)
    : QWidget(parent), inviteSheet_(std::move(inviteSheet)) {
  setObjectName(QStringLiteral("OmnisearchResultsViewController"));
  // The list, its scroll bar, the tip and the button refuse focus as well, so a click here does
  // not take the keyboard from the widget that has it.
  setFocusPolicy(Qt::NoFocus);
  setAutoFillBackground(true);
  QPalette white = palette();
  white.setColor(QPalette::Window, Qt::white);
  setPalette(white);

  auto *grid = new QGridLayout(this);
  grid->setContentsMargins(0, 0, 0, 0);

  noResultTip_ = new QWidget(this);
  noResultTip_->setObjectName(QStringLiteral("noResultTip"));
  auto *tipLayout = new QVBoxLayout(noResultTip_);
  tipLayout->setContentsMargins(24, 24, 24, 24);
  noResultTipLink_ = new ClickableTextField(noResultTip_);
  noResultTipLink_->setObjectName(QStringLiteral("noResultTipLink"));
  noResultTipLink_->setWordWrap(true);
  noResultTipLink_->setAlignment(Qt::AlignCenter);
  noResultTipLink_->setFocusPolicy(Qt::NoFocus);
  tipLayout->addWidget(noResultTipLink_);
  tipLayout->addStretch(1);
  // Tip, table and error box share this one grid cell. The table is made after the tip and so
  // covers it; hiding the table is what brings the tip into view.
  grid->addWidget(noResultTip_, 0, 0);

  resultTable_ = new QZListView(this);
  resultTable_->setObjectName(QStringLiteral("resultTable"));
  resultTable_->setFocusPolicy(Qt::NoFocus);
  resultTable_->setFrameShape(QFrame::NoFrame);
  resultTable_->setSelectionMode(QAbstractItemView::SingleSelection);
  resultTable_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Lets the view measure one row for all, which holds because the painter gives each row the same
  // height.
  resultTable_->setUniformItemSizes(true);
  resultTable_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  resultTable_->verticalScrollBar()->setFocusPolicy(Qt::NoFocus);
  adapter_ = new ListAdapter(this);
  resultTable_->setModel(adapter_);
  // A view does not own its delegate; the painter is freed as a child of this widget.
  resultTable_->setItemDelegate(new OmnisearchResultPainter(this));
  grid->addWidget(resultTable_, 0, 0);

  noConnectionError_ = new QFrame(this);
  noConnectionError_->setObjectName(QStringLiteral("noConnectionError"));
  noConnectionError_->setFrameShape(QFrame::StyledPanel);
  noConnectionError_->setAutoFillBackground(true);
  auto *box = new QVBoxLayout(noConnectionError_);
  auto *message = new QLabel(localized("searchResults_noConnection_text"), noConnectionError_);
  message->setTextFormat(Qt::PlainText);
  message->setWordWrap(true);
  message->setAlignment(Qt::AlignCenter);
  box->addWidget(message);
  tryAgainButton_ = new QPushButton(localized("searchResults_noConnection_tryAgain"), noConnectionError_);
  tryAgainButton_->setObjectName(QStringLiteral("omnisearchTryAgainBtn"));
  tryAgainButton_->setFocusPolicy(Qt::NoFocus);
  box->addWidget(tryAgainButton_, 0, Qt::AlignHCenter);
  // Aligned to the top, the box keeps its own height and leaves the rest of the results visible.
  grid->addWidget(noConnectionError_, 0, 0, Qt::AlignTop);
  noConnectionError_->hide();

  // The tip: the table's text with its marked part underlined, centred.
  noResultTipLink_->clickableDelegate = this;
  QFont font = noResultTipLink_->font();
  // A font sized in pixels reports -1 points and the other way round, so a size is set here just
  // when both are missing.
  if (font.pixelSize() <= 0 && font.pointSize() <= 0) font.setPointSize(12);
  QTextCharFormat centred;
  QString tip = localized("searchResults_none_inviteTip");
  MarkedText marked = underlinedAttributedString(tip, font, centred);
  // Text without the mark is set as plain text, so that other characters in it are not read as
  // markup.
  if (tip.contains(QStringLiteral("<u>"))) {
    noResultTipLink_->setTextFormat(Qt::RichText);
    noResultTipLink_->setText(marked.html());
  } else {
    noResultTipLink_->setTextFormat(Qt::PlainText);
    noResultTipLink_->setText(tip);
  }

  // Connected after setModel, because setting a model gives the view a new selection model and a
  // connection to the old one would hear nothing.
  connect(resultTable_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this] { tableViewSelectionDidChange(); });
  connect(tryAgainButton_, &QPushButton::clicked, this, [this] { omnisearchTryAgainBtnPressed(); });
}

OmnisearchResultsViewController::~OmnisearchResultsViewController() = default;

void OmnisearchResultsViewController::showEvent(QShowEvent *event) {
  QWidget::showEvent(event);
  // An error from an earlier visit is not carried over; the box stays away until
  // showNoConnectionError is called again.
  noConnectionError_->hide();
}

// Worked out afresh from the present results by the same function the painter uses, so it also
// reflects results that reloadResults has not yet taken into the model.
std::vector<OmnisearchRow> OmnisearchResultsViewController::rows() const {
  std::vector<OmnisearchRow> out;
  out.reserve(results.size());
  for (size_t i = 0; i < results.size(); i++) out.push_back(omnisearchRow(results[i], int(i), showInfoButtonOnResults));
  return out;
}

// Call this after each change of results. Until then the model, the highlight and the choice
// between table and tip still belong to the old list.
void OmnisearchResultsViewController::reloadResults() {
  noConnectionError_->hide();
  std::vector<ListAdapter::Row> rows;
  rows.reserve(results.size());
  for (size_t i = 0; i < results.size(); i++) {
    ListAdapter::Row row;
    // Rows are told apart by place: a new reply is a new list.
    row.id = i + 1;
    // The painter does not read these titles; they give the model the same texts that the rows
    // show.
    OmnisearchRow shown = omnisearchRow(results[i], int(i), showInfoButtonOnResults);
    if (const auto *dial = std::get_if<DialstringCell>(&shown)) {
      row.title = dial->dialstringText;
      row.subtitle = dial->dialstringSubText;
    } else {
      const auto &cell = std::get<OmnisearchResultCell>(shown);
      row.title = isolatedName(cell.mainText);
      row.subtitle = cell.supplementaryText;
    }
    rows.push_back(std::move(row));
  }
  {
    // A choice comes from the user's selection only, never from a reload.
    QSignalBlocker quiet(resultTable_->selectionModel());
    // Cleared while the old rows are still in the model and with the signals held back, so
    // tableViewSelectionDidChange does not run against the new results.
    resultTable_->clearSelection();
    adapter_->setRows(std::move(rows));
  }
  if (!results.empty()) {
    resultTable_->show();
    // An empty list leaves the old number standing. That does no harm, since moveHighlight and
    // selectHighlightedRow both stop when the model has no rows.
    highlightedRow_ = 0;
    resultTable_->scrollToTop();
  } else {
    resultTable_->hide();
  }
  // The painter reads results and highlightedRow_ directly, and the model cannot announce changes
  // to those.
  resultTable_->viewport()->update();
}

void OmnisearchResultsViewController::setRowBackground(int row) {
  // Repaints that one row; the colour itself is chosen in the painter by comparing with
  // highlightedRow_.
  resultTable_->viewport()->update(resultTable_->visualRect(adapter_->index(row)));
}

void OmnisearchResultsViewController::moveHighlight(Direction direction) {
  int next = highlightedRow_ + (direction == Direction::up ? -1 : 1);
  // The highlight stops at both ends and does not wrap: with three rows, down from row 2 gives 3
  // and is ignored. With no rows every move ends here.
  if (next < 0 || next >= adapter_->rowCount()) return;
  int old = highlightedRow_;
  resultTable_->scrollTo(adapter_->index(next));
  highlightedRow_ = next;
  // Both rows are repainted after the number has changed, so the old one loses the colour and the
  // new one gains it.
  setRowBackground(old);
  setRowBackground(next);
}

void OmnisearchResultsViewController::selectHighlightedRow() {
  if (adapter_->rowCount() == 0) return;
  // Selecting the row sends selectionChanged, so the keyboard takes the same path as a click. This
  // works again for the same row because each choice clears the selection afterwards.
  resultTable_->selectionModel()->select(adapter_->index(highlightedRow_), QItemSelectionModel::ClearAndSelect);
}

void OmnisearchResultsViewController::showNoConnectionError() {
  noConnectionError_->show();
  // Raised because the box lies in the same cell as the table and the tip.
  noConnectionError_->raise();
}

void OmnisearchResultsViewController::tableViewSelectionDidChange() {
  QModelIndexList selected = resultTable_->selectionModel()->selectedIndexes();
  // Clearing a selection is reported as a change too, and is not a choice.
  if (selected.isEmpty()) return;
  int row = selected.first().row();
  if (row < 0 || size_t(row) >= results.size()) return;
  // Kept here: the delegate may reload or clear the list.
  SearchResults::Result chosen = results[row];
  {
    // Choosing the same row again is a choice again.
    QSignalBlocker quiet(resultTable_->selectionModel());
    // The view is not told of this clearing, but nothing on screen depends on it, as the painter
    // draws the highlight and not the selection.
    resultTable_->clearSelection();
  }
  const char *function = "tableViewSelectionDidChange";
  // std::get throws when the variant holds another alternative, so each case relies on resultType
  // naming the one that is held. A type without a case is logged and the delegate hears nothing.
  switch (resultType(chosen)) {
    case CONTACT_TYPE_GLOBAL:
      if (delegate) delegate->omnisearchGlobalClicked(std::get<SearchResults::Global>(chosen));
      break;
    case CONTACT_TYPE_IM_CONVERSATION: {
      const auto &c = std::get<SearchResults::Conversation>(chosen);
      logInfo("VIEW", function, "Omnisearch: Clicked conversation (" + std::to_string(c.id) + ")");
      if (delegate) delegate->omnisearchConversationClicked(c.convid);
      break;
    }
    case CONTACT_TYPE_DIALSTRING: {
      const auto &d = std::get<SearchResults::DialString>(chosen);
      logInfo("VIEW", function,
              "Omnisearch: Clicked dialstring (UserNumber(type: " + std::to_string(d.number.type) +
                  ", number: " + d.number.number + ", label: " + d.number.label +
                  ", displayNumber: " + d.number.displayNumber + "))");
      // The same test picks the row's voice or video text, so the call is of the kind the row
      // offered.
      if (delegate) delegate->omnisearchDialClicked(d.number, dialsByVoice(d));
      break;
    }
    default:
      logError("VIEW", function, "Omnisearch: Error - failed to handle omnisearch interaction!");
  }
}

bool OmnisearchResultsViewController::infoPending(int row) const {
  if (row < 0 || size_t(row) >= results.size()) return false;
  const auto *g = std::get_if<SearchResults::Global>(&results[row]);
  // Asked by person and not by row: the button stays faded when a new search moves that person to
  // another row, and two rows for the same person fade together.
  return g && g->userUid && pendingInfo_.count(*g->userUid) != 0;
}

void OmnisearchResultsViewController::infoClickedInOmnisearch(int index) {
  const char *function = "infoClickedInOmnisearch(index:)";
  if (index < 0 || size_t(index) >= results.size()) {
    logError("VIEW", function, "Omnisearch: Error - invalid row received.");
    return;
  }
  const SearchResults::Result &result = results[index];
  // A conversation already has its id and is reported at once. A person with a known duologue is
  // too; without one, the id has to be fetched by the person's uid.
  if (const auto *c = std::get_if<SearchResults::Conversation>(&result)) {
    if (delegate) delegate->omnisearchInfoClicked(c->convid);
    return;
  }
  const auto *g = std::get_if<SearchResults::Global>(&result);
  if (g == nullptr || resultType(result) != CONTACT_TYPE_GLOBAL) return;
  if (g->duologueId) {
    if (delegate) delegate->omnisearchInfoClicked(*g->duologueId);
    return;
  }
  // With neither a duologue nor a uid there is nothing to ask for.
  if (!g->userUid) return;
  // The core may have to ask the service for the conversation: the button
  // waits, disabled, while a worker asks, and the GUI thread goes on.
  std::string uid = *g->userUid;
  // insert reports false when the uid is already there, so further clicks during the wait send no
  // second request.
  if (!pendingInfo_.insert(uid).second) return;
  resultTable_->viewport()->update();
  // infoQueue, when set, takes the place of the global queue.
  DispatchQueue &worker = infoQueue ? *infoQueue : globalQueue(DispatchQos::userInitiated);
  // Both steps hold their own copy of the uid, because results may be replaced before the answer
  // comes.
  runOnWorkerThenOwner(
      worker, this, [uid] { return CreateDuologueRequest::forDetails(uid).send(); },
      [uid](OmnisearchResultsViewController &self, const std::optional<std::string> &convid) {
        // Erased whether or not a conversation came back, so after a failure the button can be
        // pressed again. It happens before the delegate is called, so the delegate finds the wait
        // already over.
        self.pendingInfo_.erase(uid);
        self.resultTable_->viewport()->update();
        if (convid && self.delegate) self.delegate->omnisearchInfoClicked(*convid);
      });
}

void OmnisearchResultsViewController::omnisearchTryAgainBtnPressed() {
  // The error box stays up here; the next reloadResults or show hides it.
  if (delegate) delegate->omnisearchTryAgain();
}

void OmnisearchResultsViewController::textFieldClicked(QMouseEvent *, const QString &) {
  logInfo("VIEW", "textFieldClicked(event:identifier:)", "Omnisearch: User clicked on invite tip");
  // Where on the tip the click fell makes no difference, so both arguments go unused. Without an
  // invite sheet the click is just logged.
  if (inviteSheet_) inviteSheet_();
}

void OmnisearchResultsViewController::wheelEvent(QWheelEvent *event) {
  if (!scrollDelegate) return QWidget::wheelEvent(event);
  // Accepted so that the event does not also climb to the parent widget after scrollDelegate has
  // been given it.
  event->accept();
  handWheelTo(event, scrollDelegate);
}
