/*
 * Builds a participants pane from two lists over one shared set of entries, with a second,
 * filtered pair laid on top while a search is typed. Both pairs are filled the same way:
 * townHallPartition() splits a separate vector of participants, presenters are added to the
 * entries first and the audience after them, and each list is then given its index range. The
 * adding order and the ranges must therefore change together. Presses on entries come back to the
 * pane as their delegate, which acts through the call or the view model.
 */
#include "phone/hollin/desktop/app/view/calling/TownHall.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QScrollArea>

#include "phone/hollin/desktop/app/ecapi/commands/CallCommands.h"
#include "phone/hollin/desktop/app/helpers/IsolatedName.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/callviews/CallViewModel.h"
#include "phone/hollin/desktop/app/view/calling/ParticipantsSidebar.h"
#include "phone/hollin/desktop/app/view/calling/PopoverWindow.h"

namespace {
constexpr const char *tag = "VIEW";

// The returned box is what gets laid out, and shown or hidden whole; the list inside it comes back
// through `list`, because the caller needs it later for showEntries(). Both sections of a pair are
// given the same entries object.
QWidget *section(const QString &titleKey, const char *name, TownHallList **list, TownHallEntries *entries,
                 QWidget *parent) {
  auto *box = new QWidget(parent);
  auto *layout = new QVBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto *title = new QLabel(l10n::localized(titleKey), box);
  title->setStyleSheet("font-weight: bold; padding: 6px 8px;");
  layout->addWidget(title);
  *list = new TownHallList(entries, box);
  (*list)->setObjectName(name);
  layout->addWidget(*list);
  return box;
}

QLabel *tip(const QString &text, QWidget *parent) {
  auto *label = new QLabel(text, parent);
  label->setWordWrap(true);
  label->setStyleSheet("color: #777; padding: 6px 8px;");
  return label;
}
}  // namespace

// Everything before lo is audience and everything from hi on is a presenter; the two close in,
// swapping a misplaced pair, until they meet. With presenters P, Q and audience a, b, the list P a
// Q b becomes b a Q P and the result is 2. An empty list gives 0, a list without presenters its
// own size.
size_t townHallPartition(std::vector<CallInfo::Participant> &list) {
  size_t lo = 0, hi = list.size();
  for (;;) {
    while (lo < hi && !townHallPresenter(list[lo])) lo++;
    if (lo == hi) return lo;
    hi--;
    while (lo < hi && townHallPresenter(list[hi])) hi--;
    if (lo == hi) return lo;
    std::swap(list[lo], list[hi]);
    lo++;
  }
}

SpotlightFilterController::SpotlightFilterController(QWidget *parent) : QWidget(parent) {
  setObjectName("spotlightFilter");
  // A QWidget subclass paints a style sheet's background only with this attribute, and the results
  // have to cover the lists they lie over.
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet("SpotlightFilterController { background: white; }");
  // Many may match: the results scroll as the lists under them do.
  auto *scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto *results = new QWidget;
  results->setObjectName("spotlightResults");
  results->setAttribute(Qt::WA_StyledBackground);
  results->setStyleSheet("#spotlightResults { background: white; }");
  scroll->setWidget(results);
  auto *outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(scroll);
  auto *layout = new QVBoxLayout(results);
  layout->setContentsMargins(0, 0, 0, 0);
  spotlightContainer = section("call_spotlight_speakers_title", "spotlightStackView", &spotlightStackView, &entries, results);
  audienceContainer = section("call_spotlight_audience_title", "audienceStackView", &audienceStackView, &entries, results);
  noResultsTip = noResultsText = tip(l10n::localized("call_participants_filter_noMatches"), results);
  layout->addWidget(spotlightContainer);
  layout->addWidget(audienceContainer);
  layout->addWidget(noResultsTip);
  layout->addStretch(1);
}

void SpotlightFilterController::refresh() {
  // The presenters come first in the entries, the audience after them.
  const size_t presenters = rebuild();
  // The end index is exclusive: with 5 matches, 2 of them presenters, the lists get 0 to 2 and 2
  // to 5.
  spotlightStackView->showEntries(0, presenters);
  audienceStackView->showEntries(presenters, entries.participantViews.size());
}

size_t SpotlightFilterController::rebuild() {
  entries.clear();
  // Without a view model the entries stay empty, and the sections and the tip keep the visibility
  // they had.
  if (!viewModel) return 0;
  const CallInfo &c = *viewModel->callInfo;
  std::vector<CallInfo::Participant> matches;
  // Composed and decomposed spellings of an accented letter must compare equal, so the filter and
  // each name are brought to the same form.
  const QString wanted = filterString.normalized(QString::NormalizationForm_C);
  // An empty filter matches nobody, not everybody.
  if (!wanted.isEmpty())
    for (const auto &p : c.participants) {
      const QString name = QString::fromStdString(p.name).toLower().normalized(QString::NormalizationForm_C);
      if (!name.isEmpty() && name.contains(wanted)) matches.push_back(p);
    }
  noResultsTip->setVisible(matches.empty());
  if (matches.empty()) {
    spotlightContainer->hide();
    audienceContainer->hide();
    return 0;
  }
  const size_t k = townHallPartition(matches);
  spotlightContainer->setVisible(k < matches.size());
  // k counts the audience at the front, so the presenters start there; they are added first
  // because refresh() gives their list the range from 0.
  for (size_t i = k; i < matches.size(); i++) entries.add(matches[i], c.permittedActions, delegate);
  entries.closeList();
  audienceContainer->setVisible(k > 0);
  for (size_t i = 0; i < k; i++) entries.add(matches[i], c.permittedActions, delegate);
  entries.closeList();
  return matches.size() - k;
}

// contentContainer has to stay declared before scrollView, whose initialiser takes it as parent.
TownHallParticipantsViewController::TownHallParticipantsViewController(QWidget *parent)
    : MeetingSidebar(parent),
      contentContainer(new QWidget(this)),
      scrollView(new QScrollArea(contentContainer)),
      searchField(new QLineEdit(this)),
      filterControlContainer(optionsMenu),
      filterSearchView(new SpotlightFilterController) {
  setObjectName("townHallSidebar");
  searchField->setPlaceholderText(l10n::localized("call_participants_filter_placeholder"));
  searchField->setClearButtonEnabled(true);
  searchField->setObjectName("searchField");
  auto *lists = new QWidget;
  auto *listsLayout = new QVBoxLayout(lists);
  listsLayout->setContentsMargins(0, 0, 0, 0);
  listsLayout->setSpacing(0);
  listsLayout->addWidget(section("call_spotlight_speakers_title", "presentersList", &presentersList, &entries, lists));
  emptySpotlightTip = emptySpotlightTipText = tip(QString(), lists);
  listsLayout->addWidget(emptySpotlightTip);
  listsLayout->addWidget(section("call_spotlight_audience_title", "attendeesList", &attendeesList, &entries, lists));
  emptyAudienceTip = tip(l10n::localized("call_spotlight_audienceNone_placeholder"), lists);
  listsLayout->addWidget(emptyAudienceTip);
  listsLayout->addStretch(1);
  scrollView->setWidget(lists);
  scrollView->setWidgetResizable(true);
  scrollView->setFrameShape(QFrame::NoFrame);
  // One cell for both: the results lie over the lists while shown.
  auto *contentLayout = new QGridLayout(contentContainer);
  contentLayout->setContentsMargins(0, 0, 0, 0);
  contentLayout->addWidget(scrollView, 0, 0);
  // The filter was created without a parent; adding it here makes it a child of contentContainer.
  contentLayout->addWidget(filterSearchView, 0, 0);
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addLayout(header());
  layout->addWidget(searchField);
  layout->addWidget(contentContainer, 1);
  // Entries receive this pointer as they are added, so it is set before the filter's first
  // refresh().
  filterSearchView->delegate = this;
  filterSearchView->hide();
  connect(searchField, &QLineEdit::textChanged, this, &TownHallParticipantsViewController::searchTextChanged);
}

void TownHallParticipantsViewController::searchTextChanged(const QString &text) {
  if (text.isEmpty()) {
    // The search ends: the results leave, keeping their last filter.
    filterSearchView->hide();
    return;
  }
  filterSearchView->show();
  // Lower-cased here because rebuild() lower-cases only the names; it must be set before refresh()
  // reads it.
  filterSearchView->filterString = text.toLower();
  filterSearchView->refresh();
}

void TownHallParticipantsViewController::refresh() {
  const CallInfo *c = call();
  if (!c) return;
  const uint32_t bits = c->permittedActions;
  addParticipantButton->setVisible((bits & CallPermittedActions::addParticipant) != 0);
  filterControlContainer->setVisible(c->conferenceShowLockControls.value_or(false));
  setMeetingLocked(c->conferenceIsLocked.value_or(false));
  emptySpotlightTipText->setText(l10n::localized((bits & CallPermittedActions::makePresenters)
                                                     ? "call_spotlight_speakersNone_organizer_placeholder"
                                                     : "call_spotlight_speakersNone_placeholder"));
  // A copy, since the partition reorders it and the call's own list must keep its order.
  std::vector<CallInfo::Participant> list = c->participants;
  // The user's own entry goes in first but may be moved by the partition's swaps.
  if (c->selfParticipant) list.insert(list.begin(), *c->selfParticipant);
  const size_t k = townHallPartition(list);
  entries.clear();
  // k equal to the size means no presenters, and k of 0 no audience; an empty list shows both
  // tips.
  emptySpotlightTip->setVisible(k == list.size());
  for (size_t i = k; i < list.size(); i++) entries.add(list[i], bits, this);
  entries.closeList();
  emptyAudienceTip->setVisible(k == 0);
  for (size_t i = 0; i < k; i++) entries.add(list[i], bits, this);
  entries.closeList();
  presentersList->showEntries(0, list.size() - k);
  attendeesList->showEntries(list.size() - k, list.size());
  // The filter gets its view model only here, and is refreshed even while hidden.
  filterSearchView->viewModel = viewModel;
  filterSearchView->refresh();
}

// Removes nobody itself: it checks the permission and the participant against the call as it is
// now, as the entry may be older, then opens the popover at the entry.
void TownHallParticipantsViewController::hangupPressed(TownHallParticipantView *sender) {
  const CallInfo *c = call();
  if (!c) return;
  if (!(c->permittedActions & CallPermittedActions::kickParticipants)) {
    logError(tag, "hangupPressed(sender:)", "User is not permitted to kick participants!");
    return;
  }
  // An entry without an id is looked up as 0.
  const uint32_t id = sender->id.value_or(0);
  if (!c->hasParticipant(id)) {
    logError(tag, "hangupPressed(sender:)", "Couldn't find participant " + std::to_string(id) + " for kick action!");
    return;
  }
  if (!sender->anchorView) return;
  // Set apart as in the participants list: a name's own direction marks
  // would otherwise reorder the question around it.
  ParticipantHangupPopover::open(hangupPopover, sender->anchorView, id, isolatedName(sender->name.value_or(QString())),
                                 this, sender->anchorRect);
}

// Leaving is hanging up the call itself, not a kick, so the kick permission is not asked for.
void TownHallParticipantsViewController::removeSelfRequested() {
  if (const CallInfo *c = call()) send(HangupCommand(c->id));
}

void TownHallParticipantsViewController::muteToggleRequested(uint32_t id) {
  if (viewModel) viewModel->toggleMuteForParticipant(id);
}

void TownHallParticipantsViewController::presenterToggleRequested(uint32_t id) {
  if (viewModel) viewModel->togglePresenterForParticipant(id);
}
