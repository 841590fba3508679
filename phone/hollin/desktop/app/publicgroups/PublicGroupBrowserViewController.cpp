/*
 * Builds a window-modal sheet: a search field over a stack of two pages, one a table of groups and
 * the other the details of a single group. Text from the field goes to startSearch, whose reply
 * refills the table. The buttons on both pages call back into the sheet, which switches the pages
 * and sends the joins, so neither page talks to the core itself. Searches and joins run on the
 * worker queue and their results are handled on the main thread. Those handlers hold a QPointer to
 * the sheet, because it may have been closed and deleted before they run.
 */
#include "phone/hollin/desktop/app/publicgroups/PublicGroupBrowserViewController.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>

#include "phone/hollin/desktop/app/dispatch/WorkerHop.h"
#include "phone/hollin/desktop/app/ecapi/CommandAccepted.h"
#include "phone/hollin/desktop/app/ecapi/commands/MessagingCommands.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/events/Broadcast.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "phone/hollin/desktop/app/view/customviews/AvatarView.h"
#include "phone/hollin/desktop/app/view/customviews/ElidedLabel.h"

namespace {

// Drawn as every other group of the product: its icon on its colour, or
// its picture; a group listed without a colour takes the one of its id.
std::shared_ptr<Avatar> groupAvatar(const SearchResults::Conversation &group) {
  constexpr uint32_t groupKind = 3;
  std::shared_ptr<Avatar> given = group.avatar ? group.avatar : Avatar::create(groupKind, 0, std::nullopt, std::nullopt);
  return Avatar::orIdentity(given, group.convid, group.title);
}

AvatarView *newAvatarBox(QWidget *parent) {
  auto *box = new AvatarView(parent);
  box->setObjectName(QStringLiteral("avatarBox"));
  box->setFixedSize(40, 40);
  return box;
}

// A group the user is in is opened, not joined again.
QString joinText(const SearchResults::Conversation &group) {
  // The flag is bit 2, value 4: flags of 5 (binary 101) give the open text, flags of 3 (binary
  // 011) the join text. Rows and the details page both take their label from here, so they agree
  // about the same group.
  return l10n::localized(group.memberFlags & PublicGroupSearchResultsViewController::memberActive
                             ? QStringLiteral("joinGroup_open")
                             : QStringLiteral("joinGroup_join"));
}

}  // namespace

// The browser is only stored here, not called: its own constructor is still running when it
// creates this page.
PublicGroupSearchResultsViewController::PublicGroupSearchResultsViewController(PublicGroupBrowserViewController *browser)
    : QWidget(browser), browser_(browser), table_(new QTableWidget(this)) {
  setObjectName(QStringLiteral("PublicGroupSearchResultsViewController"));
  auto *column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  table_->setObjectName(QStringLiteral("table"));
  table_->setColumnCount(2);
  table_->horizontalHeader()->hide();
  table_->verticalHeader()->hide();
  // The texts take whatever width the buttons leave; the button column is as wide as its contents
  // need.
  table_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  table_->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  table_->setSelectionMode(QAbstractItemView::NoSelection);
  table_->setShowGrid(false);
  // Stays hidden until showResults has at least one group to show.
  table_->hide();
  column->addWidget(table_);
}

// Depends on separator_, the index of the first active group. With 3, row 0 has the public heading
// and row 3 the active one. With 0, row 0 has the active heading and there is no public one.
// Without a separator only row 0 is headed, as public.
QString PublicGroupSearchResultsViewController::heading(int row) const {
  if (row == 0 && (!separator_ || *separator_ != 0)) return l10n::localized(QStringLiteral("joinGroup_results_public"));
  if (separator_ && static_cast<int>(*separator_) == row)
    return l10n::localized(QStringLiteral("joinGroup_results_active"));
  return QString();
}

// Replaces the list and rebuilds the table from nothing. The groups keep the order they came in,
// so the second section is simply every row from the first active group on; nothing here sorts
// them. The separator has to be found before the rows are built, since heading() reads it for each
// row.
void PublicGroupSearchResultsViewController::showResults(std::vector<SearchResults::Conversation> groups) {
  searchResults_ = std::move(groups);
  separator_.reset();
  for (size_t i = 0; i < searchResults_.size(); i++)
    if (searchResults_[i].memberFlags & memberActive) {
      // Member flags of 0, 0, 4, 4 give index 2; later active groups do not move it.
      separator_ = i;
      break;
    }
  // Going through zero rows drops the old cell widgets, and with them buttons still tied to
  // indexes and ids of the previous list.
  table_->setRowCount(0);
  table_->setRowCount(static_cast<int>(searchResults_.size()));
  for (int row = 0; row < table_->rowCount(); row++) {
    const SearchResults::Conversation &group = searchResults_[static_cast<size_t>(row)];
    QString headingText = heading(row);
    // Both cells of a row share one shape: the section's heading (kept as
    // room in the buttons' cell), then a line as tall as the face, so the
    // buttons sit level with the face and the texts beside it.
    auto newCell = [&headingText](const QString &name, bool showsHeading) {
      // Created without a parent; setCellWidget below hands the cell to the table, which then owns
      // it.
      auto *cell = new QWidget();
      cell->setObjectName(name);
      auto *lines = new QVBoxLayout(cell);
      lines->setContentsMargins(6, 2, 6, 2);
      // A headed row's spare height goes above its heading, between the
      // sections; a plain row's is shared above and below its line.
      lines->addStretch(1);
      if (!headingText.isEmpty()) {
        auto *header = new QLabel(headingText, cell);
        header->setObjectName(QStringLiteral("headerTitle"));
        QFont bold = header->font();
        bold.setBold(true);
        header->setFont(bold);
        // A hidden widget normally gives up its place in a layout. Retaining its size keeps the
        // buttons' line as far down as the line in the cell beside it.
        QSizePolicy keep = header->sizePolicy();
        keep.setRetainSizeWhenHidden(true);
        header->setSizePolicy(keep);
        header->setVisible(showsHeading);
        lines->addWidget(header);
      }
      auto *body = new QHBoxLayout();
      body->setContentsMargins(0, 0, 0, 0);
      lines->addLayout(body);
      if (headingText.isEmpty()) lines->addStretch(1);
      return std::pair{cell, body};
    };
    auto [cell, body] = newCell(headingText.isEmpty() ? QStringLiteral("PublicGroupCell")
                                                      : QStringLiteral("PublicGroupHeaderCell"),
                                true);
    AvatarView *avatar = newAvatarBox(cell);
    avatar->setAvatar(groupAvatar(group));
    body->addWidget(avatar);
    auto *texts = new QVBoxLayout();
    texts->setSpacing(2);
    auto *title = new ElidedLabel(QString::fromStdString(group.title), cell);
    title->setObjectName(QStringLiteral("groupTitle"));
    auto *subtitle = new ElidedLabel(QString::fromStdString(group.description.value_or(std::string())), cell);
    subtitle->setObjectName(QStringLiteral("groupSubtitle"));
    // A group without a description has its title level with its face.
    subtitle->setVisible(!subtitle->text().isEmpty());
    // Equal stretches above and below keep the title and subtitle centred against the avatar.
    texts->addStretch(1);
    texts->addWidget(title);
    texts->addWidget(subtitle);
    texts->addStretch(1);
    body->addLayout(texts, 1);
    table_->setCellWidget(row, 0, cell);
    auto [actions, buttons] = newCell(QStringLiteral("PublicGroupActions"), false);
    auto *details = new QPushButton(l10n::localized(QStringLiteral("joinGroup_details")), actions);
    details->setObjectName(QStringLiteral("detailsButton"));
    auto *join = new QPushButton(joinText(group), actions);
    join->setObjectName(QStringLiteral("joinButton"));
    buttons->addWidget(details, 0, Qt::AlignVCenter);
    buttons->addWidget(join, 0, Qt::AlignVCenter);
    // As tall as the face, so the buttons centre on it.
    QWidget *spacer = new QWidget(actions);
    // The height is already 40 here, before any layout has run, because newAvatarBox fixed the
    // size.
    spacer->setFixedSize(0, avatar->height());
    buttons->addWidget(spacer);
    table_->setCellWidget(row, 1, actions);
    table_->setRowHeight(row, headingText.isEmpty() ? rowHeight : headingHeight);
    // The handlers outlive this loop, so they take copies and not the reference into
    // searchResults_. The details button can use an index because rows and list are replaced
    // together; the join button carries the id itself and needs no lookup.
    std::string convid = group.convid;
    size_t index = static_cast<size_t>(row);
    connect(details, &QPushButton::clicked, this, [this, index] { browser_->showGroupDetails(index); });
    connect(join, &QPushButton::clicked, this, [this, convid] { browser_->joinGroup(convid); });
  }
  table_->setVisible(!searchResults_.empty());
}

// Builds the page without a group; setChat fills it before showGroupDetails brings it to the
// front.
PublicGroupDetailsViewController::PublicGroupDetailsViewController(PublicGroupBrowserViewController *browser)
    : QWidget(browser),
      avatarBox_(newAvatarBox(this)),
      chatTitle_(new QLabel(this)),
      chatDescription_(new QLabel(this)),
      backButton_(new QPushButton(l10n::localized(QStringLiteral("createGroup_back")), this)),
      joinButton_(new QPushButton(l10n::localized(QStringLiteral("joinGroup_join")), this)) {
  setObjectName(QStringLiteral("PublicGroupDetailsViewController"));
  auto *column = new QVBoxLayout(this);
  auto *top = new QHBoxLayout();
  top->addWidget(avatarBox_);
  chatTitle_->setObjectName(QStringLiteral("chatTitle"));
  // Left to itself, QLabel guesses whether a text is rich text. Plain format shows angle brackets
  // in a title or description as they were typed.
  chatTitle_->setTextFormat(Qt::PlainText);
  QFont bold = chatTitle_->font();
  bold.setBold(true);
  chatTitle_->setFont(bold);
  top->addWidget(chatTitle_, 1);
  column->addLayout(top);
  chatDescription_->setObjectName(QStringLiteral("chatDescription"));
  chatDescription_->setTextFormat(Qt::PlainText);
  chatDescription_->setWordWrap(true);
  column->addWidget(chatDescription_);
  column->addStretch(1);
  auto *buttons = new QHBoxLayout();
  backButton_->setObjectName(QStringLiteral("backButton"));
  joinButton_->setObjectName(QStringLiteral("joinButton"));
  buttons->addWidget(backButton_);
  buttons->addStretch(1);
  buttons->addWidget(joinButton_);
  column->addLayout(buttons);
  // Going back only switches the page, so the list is still there and no new search runs.
  connect(backButton_, &QPushButton::clicked, browser, &PublicGroupBrowserViewController::showSearchResults);
  // The details page joins as a row does: it is what its button offers.
  connect(joinButton_, &QPushButton::clicked, this, [this, browser] {
    // Without a record from setChat there is no id to join, and a click does nothing.
    if (chat_) browser->joinGroup(chat_->convid);
  });
}

// Keeps a copy of the record, because the reference points into the result vector, which the next
// successful search replaces. The join button's text is set anew each time, as the previous group
// may have had another membership. A missing description becomes an empty text.
void PublicGroupDetailsViewController::setChat(const SearchResults::Conversation &chat) {
  chat_ = chat;
  avatarBox_->setAvatar(groupAvatar(chat));
  joinButton_->setText(joinText(chat));
  chatTitle_->setText(QString::fromStdString(chat.title));
  chatDescription_->setText(QString::fromStdString(chat.description.value_or(std::string())));
}

// A queue passed in is held by reference, so it must outlive the sheet. Members are initialised in
// the order the header declares them; worker_ comes before searches_, which is built from it.
PublicGroupBrowserViewController::PublicGroupBrowserViewController(QWidget *parent, DispatchQueue *worker)
    : QDialog(parent),
      worker_(worker ? *worker : globalQueue(DispatchQos::defaultQos)),
      searchBar_(new QLineEdit(this)),
      container_(new QStackedWidget(this)),
      resultsController_(new PublicGroupSearchResultsViewController(this)),
      detailsController_(new PublicGroupDetailsViewController(this)),
      failureText_(new QLabel(l10n::localized(QStringLiteral("joinGroup_failed")), this)),
      searches_(worker_, MainQueue::shared()) {
  setObjectName(QStringLiteral("PublicGroupBrowserViewController"));
  setWindowTitle(l10n::localized(QStringLiteral("joinGroup_title")));
  setWindowModality(Qt::WindowModal);
  // Closing deletes the sheet, so it has to be created with new, and a caller that keeps a pointer
  // to it needs a QPointer.
  setAttribute(Qt::WA_DeleteOnClose);
  resize(520, 560);
  auto *column = new QVBoxLayout(this);
  searchBar_->setObjectName(QStringLiteral("searchBar"));
  searchBar_->setPlaceholderText(l10n::localized(QStringLiteral("joinGroup_placeholder")));
  searchBar_->setClearButtonEnabled(true);
  column->addWidget(searchBar_);
  failureText_->setObjectName(QStringLiteral("failureText"));
  failureText_->setStyleSheet(QStringLiteral("color: #c0392b;"));
  failureText_->hide();
  column->addWidget(failureText_);
  container_->setObjectName(QStringLiteral("container"));
  container_->addWidget(resultsController_);
  container_->addWidget(detailsController_);
  column->addWidget(container_, 1);
  // textChanged also fires for the clear button and for setText, so those search too. An edit made
  // on the details page first returns to the list, where the new groups will appear.
  connect(searchBar_, &QLineEdit::textChanged, this, [this](const QString &text) {
    if (container_->currentWidget() == detailsController_) showSearchResults();
    startSearch(text);
  });
  // Searches once on opening, so the list need not wait for the first edit.
  startSearch(searchBar_->text());
}

void PublicGroupBrowserViewController::startSearch(const QString &text) {
  QPointer<PublicGroupBrowserViewController> self = this;
  searches_.start(PublicGroupSearch{text.toStdString()},
                  [self](std::optional<std::vector<SearchResults::Conversation>> groups) {
                    // A failed search leaves the list as it was.
                    if (!self || !groups) return;
                    // A search that succeeds without finding a group does get here: its empty
                    // vector clears the table and hides it.
                    self->listUpdates_++;
                    self->resultsController_->showResults(std::move(*groups));
                  });
}

// An index past the end is ignored and the current page stays: with 3 groups, row 3 does nothing.
void PublicGroupBrowserViewController::showGroupDetails(size_t row) {
  const auto &groups = resultsController_->searchResults();
  if (row >= groups.size()) return;
  detailsController_->setChat(groups[row]);
  container_->setCurrentWidget(detailsController_);
}

void PublicGroupBrowserViewController::showSearchResults() { container_->setCurrentWidget(resultsController_); }

// joining_ admits one join at a time. It is set before the command goes out and cleared only on a
// refusal; after an accepted join it stays set, since the sheet is closing.
void PublicGroupBrowserViewController::joinGroup(const std::string &convid) {
  if (joining_) return;
  joining_ = true;
  logInfo("VIEW", "joinGroup", "Joining group " + convid);
  failureText_->hide();
  // Both pages lie in the container, so this disables every join and details button at once. The
  // search field lies outside it and can still be edited.
  container_->setEnabled(false);
  // The answer is logged, and a joined group opened, after the sheet closed too.
  QPointer<PublicGroupBrowserViewController> self = this;
  // The worker's part holds a copy of the id and touches no widget, since widgets belong to the
  // main thread.
  runOnWorkerThenMain(
      worker_, [convid] { return commandAccepted(JoinGroupCommand(convid)); },
      [self, convid](bool accepted) {
        if (!accepted) {
          logError("VIEW", "joinGroup", "The core refused to join group " + convid);
          if (!self) return;
          // Undoes the three changes made before sending, so the user can try again or pick
          // another group. The message stays until the next join hides it.
          self->joining_ = false;
          self->container_->setEnabled(true);
          self->failureText_->show();
          return;
        }
        broadcast(Broadcasts::switchToChatRequest(), ChatRequest{.convid = convid});
        if (self) self->accept();
      });
}
