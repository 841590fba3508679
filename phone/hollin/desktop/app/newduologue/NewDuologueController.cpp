/*
 * Lets the user search for a person and start a conversation with them. Each change of the search
 * field starts a request on the worker queue, and its answer replaces the result rows on the main
 * queue. Row numbers in the table are indexes into results_, so both are always replaced together.
 * Selecting a person asks the core for the conversation and closes the dialog at once; the main
 * window is told by broadcast when the answer is there.
 */
#include "phone/hollin/desktop/app/newduologue/NewDuologueController.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "phone/hollin/desktop/app/dispatch/WorkerHop.h"
#include "phone/hollin/desktop/app/ecapi/EcapiStringRequest.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/events/Broadcast.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"

NewDuologueSearchCell::NewDuologueSearchCell(const SearchResults::Global &person, const QString &supplementaryText)
    : avatarView(new AvatarView(this)), name(new QLabel(QString::fromStdString(person.displayName), this)),
      supplementary(new QLabel(supplementaryText, this)) {
  setObjectName(QStringLiteral("NewDuologueSearchCell"));
  avatarView->setFixedSize(36, 36);
  if (person.avatar) avatarView->setAvatar(person.avatar);
  QFont bold = name->font();
  bold.setBold(true);
  name->setFont(bold);
  supplementary->setStyleSheet(QStringLiteral("color: #6b6f76;"));
  auto *row = new QHBoxLayout(this);
  row->setContentsMargins(8, 4, 8, 4);
  row->setSpacing(10);
  row->addWidget(avatarView);
  auto *lines = new QVBoxLayout;
  lines->setSpacing(0);
  lines->addStretch(1);
  lines->addWidget(name);
  lines->addWidget(supplementary);
  lines->addStretch(1);
  row->addLayout(lines, 1);
}

NewDuologueController::NewDuologueController(QWidget *parent, DispatchQueue *worker)
    : QDialog(parent),
      worker_(worker ? *worker : globalQueue(DispatchQos::defaultQos)),
      searchField_(new QLineEdit(this)),
      searchResultsTable_(new QListWidget(this)),
      searches_(worker_, MainQueue::shared()) {
  setObjectName(QStringLiteral("NewDuologueController"));
  setWindowTitle(l10n::localized(QStringLiteral("newDuologue_title")));
  setWindowModality(Qt::WindowModal);
  // The dialog deletes itself when closed, so work that may finish later must not hold a plain
  // pointer to it.
  setAttribute(Qt::WA_DeleteOnClose);
  // Room for eight rows of results under the field.
  resize(440, 460);
  setMinimumSize(360, 240);
  auto *column = new QVBoxLayout(this);
  column->setContentsMargins(16, 16, 16, 16);
  column->setSpacing(10);
  searchField_->setObjectName(QStringLiteral("searchField"));
  searchField_->setPlaceholderText(l10n::localized(QStringLiteral("newDuologue_placeholder")));
  searchField_->setClearButtonEnabled(true);
  column->addWidget(searchField_);
  searchResultsTable_->setObjectName(QStringLiteral("searchResultsTable"));
  searchResultsTable_->setUniformItemSizes(true);
  searchResultsTable_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The table appears only while there are results; setResults shows and hides it.
  searchResultsTable_->hide();
  column->addWidget(searchResultsTable_, 1);
  column->addStretch(0);
  connect(searchField_, &QLineEdit::textChanged, this, [this] { controlTextDidChange(); });
  connect(searchResultsTable_, &QListWidget::itemSelectionChanged, this, [this] { tableViewSelectionDidChange(); });
  searchField_->setFocus();
}

// Prefers the email, then the first number, and is empty if the person has neither.
QString NewDuologueController::supplementaryText(const SearchResults::Global &person) {
  if (person.email) return QString::fromStdString(*person.email);
  if (!person.numbers.empty()) return QString::fromStdString(person.numbers.front().displayNumber);
  return QString();
}

void NewDuologueController::setResults(std::vector<SearchResults::Result> results) {
  results_ = std::move(results);
  // Clearing the table can change the selection; with signals on, that would call
  // tableViewSelectionDidChange while rows and results are being exchanged.
  const QSignalBlocker quiet(searchResultsTable_);
  searchResultsTable_->clear();
  for (const SearchResults::Result &r : results_) {
    // Rows of other kinds stay empty and choose nothing.
    auto *row = new QListWidgetItem(searchResultsTable_);
    const auto *person = std::get_if<SearchResults::Global>(&r);
    if (!person) {
      // The row is kept, though it cannot be selected, so that row numbers still match results_.
      // With a person at 0 and 2 and another kind at 1, a click on row 2 reads results_[2].
      row->setFlags(Qt::NoItemFlags);
      continue;
    }
    auto *cell = new NewDuologueSearchCell(*person, supplementaryText(*person));
    row->setData(Qt::AccessibleTextRole, cell->name->text() + ", " + cell->supplementary->text());
    // The list takes a row's height from the item, not from the widget placed on it.
    row->setSizeHint(QSize(0, NewDuologueSearchCell::height));
    searchResultsTable_->setItemWidget(row, cell);
  }
  searchResultsTable_->setVisible(!results_.empty());
}

void NewDuologueController::controlTextDidChange() {
  QString text = searchField_->text();
  if (text.isEmpty()) {
    searchResultsTable_->hide();
    return;
  }
  QPointer<NewDuologueController> self = this;
  // The guarded pointer turns null if the dialog is deleted before the answer arrives. A failed
  // search counts as one without results and hides the table.
  searches_.start(ContactableSearchRequest(text.toStdString()), [self](std::optional<SearchResults> found) {
    if (self) self->setResults(found ? std::move(found->results) : std::vector<SearchResults::Result>{});
  });
}

void NewDuologueController::tableViewSelectionDidChange() {
  int r = searchResultsTable_->currentRow();
  // The signal also comes when a selection is removed, and the current row can then still be set.
  if (searchResultsTable_->selectedItems().isEmpty()) return;
  // The size is cast to int so that a row of -1 compares as negative and is not turned into a huge
  // unsigned number.
  if (r >= static_cast<int>(results_.size())) {
    logError("VIEW", "tableViewSelectionDidChange", "NewDuologueController: out of bounds selection");
    return;
  }
  if (r < 0) return;
  const auto *person = std::get_if<SearchResults::Global>(&results_[static_cast<size_t>(r)]);
  if (!person) return;
  // Copied because person points into results_, which setResults empties below.
  SearchResults::Global chosen = *person;
  memberClicked(chosen);
  setResults({});
}

// Does nothing for a person without a user id, and the dialog then stays open.
void NewDuologueController::memberClicked(const SearchResults::Global &person) {
  if (!person.userUid) return;
  std::string uid = *person.userUid;
  // The creation outlives the sheet: the conversation opens once the core
  // has answered.
  runOnWorkerThenMain(
      worker_, [uid] { return CreateDuologueRequest(uid).send(); },
      [](const std::optional<std::string> &convid) {
        // No answer and an empty id both count as failure. The dialog has been accepted by then,
        // so the failure is only logged.
        if (!convid || convid->empty()) {
          logError("ECAPI", "memberClicked", "Failed to get conversation ID from duologue creation");
          return;
        }
        broadcast(Broadcasts::switchToChatRequest(), ChatRequest{.convid = *convid});
      });
  // Closes without waiting for the core. Qt defers the deletion to the event loop, so the caller
  // can still clear its results afterwards.
  accept();
}
