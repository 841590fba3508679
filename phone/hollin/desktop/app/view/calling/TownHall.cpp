#include "phone/hollin/desktop/app/view/calling/TownHall.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QScrollArea>

#include "phone/hollin/desktop/app/ecapi/commands/CallCommands.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/callviews/CallViewModel.h"
#include "phone/hollin/desktop/app/view/calling/CallButtons.h"
#include "phone/hollin/desktop/app/view/calling/CallImages.h"
#include "phone/hollin/desktop/app/view/calling/ParticipantsSidebar.h"
#include "phone/hollin/desktop/app/view/calling/PopoverWindow.h"

namespace {
constexpr const char *tag = "VIEW";
constexpr uint32_t presenterRole = 2;

bool isPresenter(const CallInfo::Participant &p) { return p.role && *p.role == presenterRole; }

QWidget *section(const QString &titleKey, QVBoxLayout **stack, QWidget *parent) {
  auto *box = new QWidget(parent);
  auto *layout = new QVBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto *title = new QLabel(l10n::localized(titleKey), box);
  title->setStyleSheet("font-weight: bold; padding: 6px 8px;");
  layout->addWidget(title);
  *stack = new QVBoxLayout;
  (*stack)->setSpacing(0);
  layout->addLayout(*stack);
  return box;
}

QLabel *tip(const QString &text, QWidget *parent) {
  auto *label = new QLabel(text, parent);
  label->setWordWrap(true);
  label->setStyleSheet("color: #777; padding: 6px 8px;");
  return label;
}
}  // namespace

size_t townHallPartition(std::vector<CallInfo::Participant> &list) {
  size_t lo = 0, hi = list.size();
  for (;;) {
    while (lo < hi && !isPresenter(list[lo])) lo++;
    if (lo == hi) return lo;
    hi--;
    while (lo < hi && isPresenter(list[hi])) hi--;
    if (lo == hi) return lo;
    std::swap(list[lo], list[hi]);
    lo++;
  }
}

TownHallParticipantView::TownHallParticipantView(QWidget *parent)
    : QWidget(parent),
      nameLabel(new QLabel(this)),
      presenterButton(new BoxButton(this)),
      presenterButtonImage(new QLabel(presenterButton)),
      hangupButton(textBoxButton(QStringLiteral("\u2212"), QColor(200, 60, 60), "hangupButton", this)),
      muteButton(new BoxToggleButton(this)),
      muteButtonImage(new QLabel(muteButton)),
      bottomSeparator(new QFrame(this)) {
  nameLabel->setTextFormat(Qt::PlainText);
  nameLabel->setObjectName("nameLabel");
  presenterButton->setObjectName("presenterButton");
  presenterButton->setFixedSize(24, 24);
  presenterButtonImage->setFixedSize(24, 24);
  hangupButton->setFixedSize(24, 24);
  muteButton->setFixedSize(24, 24);
  muteButtonImage->setFixedSize(24, 24);
  bottomSeparator->setFrameShape(QFrame::HLine);
  bottomSeparator->setStyleSheet("color: #ddd;");
  auto *row = new QHBoxLayout;
  row->setContentsMargins(8, 4, 8, 4);
  row->addWidget(nameLabel, 1);
  row->addWidget(muteButton);
  row->addWidget(presenterButton);
  row->addWidget(hangupButton);
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addLayout(row);
  layout->addWidget(bottomSeparator);
}

void TownHallParticipantView::configure(const CallInfo::Participant &p, uint32_t bits) {
  id = p.id;
  isSelf = p.isSelf;
  name = p.isSelf ? l10n::localized("call_participants_you_text") : QString::fromStdString(p.name);
  nameLabel->setText(*name);
  hangupButton->action = weakAction(this, &TownHallParticipantView::hangupPressed);
  pressFeedback(hangupButton);
  hangupButton->setVisible((bits & CallPermittedActions::kickParticipants) || p.isSelf);
  hangupButton->setToolTip(l10n::localized(p.isSelf ? "call_participants_kickSelf_tooltip"
                                                    : "call_participants_kick_tooltip"));
  muteButton->toggleAction = weakToggleAction(this, &TownHallParticipantView::mutePressed);
  muteButton->associatedImageView = muteButtonImage;
  muteButton->imageOn = callImage("micFullOff");
  muteButton->imageOff = callImage("micFull");
  pressFeedback(muteButton);
  muteButton->hide();
  presenterButton->action = weakAction(this, &TownHallParticipantView::presenterPressed);
  const bool presenter = isPresenter(p);
  showCallImage(presenterButtonImage, presenter ? "presenterRemove" : "presenterAdd");
  presenterButton->setToolTip(l10n::localized(presenter ? "call_spotlight_speakerRemove_tooltip"
                                                        : "call_spotlight_speakerAdd_tooltip"));
  pressFeedback(presenterButton);
  presenterButton->setVisible((bits & CallPermittedActions::makePresenters) != 0);
}

std::string TownHallParticipantView::described() const {
  return std::to_string(id.value_or(0)) + " (" + name.value_or(QString()).toStdString() + ")";
}

void TownHallParticipantView::hangupPressed() {
  if (!id || !isSelf || !name) return;
  if (*isSelf) {
    logInfo(tag, "hangupPressed()", "Participants: user clicked kick participant on self " + described());
    if (delegate) delegate->removeSelfRequested();
  } else {
    logInfo(tag, "hangupPressed()", "Participants: user clicked kick participant " + described());
    if (delegate) delegate->hangupPressed(this);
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

void TownHallEntries::clear() {
  for (QPointer<TownHallParticipantView> &v : participantViews) delete v.data();
  participantViews.clear();
}

TownHallParticipantView *TownHallEntries::add(const CallInfo::Participant &p, uint32_t bits, QVBoxLayout *stack,
                                              TownHallParticipantViewDelegate *delegate) {
  auto *entry = new TownHallParticipantView;
  stack->addWidget(entry);
  participantViews.push_back(entry);
  entry->delegate = delegate;
  entry->configure(p, bits);
  return entry;
}

void TownHallEntries::closeList() {
  if (!participantViews.empty() && participantViews.back()) participantViews.back()->bottomSeparator->hide();
}

SpotlightFilterController::SpotlightFilterController(QWidget *parent) : QWidget(parent) {
  setObjectName("spotlightFilter");
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet("SpotlightFilterController { background: white; }");
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  spotlightContainer = section("call_spotlight_speakers_title", &spotlightStackView, this);
  audienceContainer = section("call_spotlight_audience_title", &audienceStackView, this);
  noResultsTip = noResultsText = tip(l10n::localized("call_participants_filter_noMatches"), this);
  layout->addWidget(spotlightContainer);
  layout->addWidget(audienceContainer);
  layout->addWidget(noResultsTip);
  layout->addStretch(1);
}

void SpotlightFilterController::refresh() {
  entries.clear();
  if (!viewModel) return;
  const CallInfo &c = *viewModel->callInfo;
  std::vector<CallInfo::Participant> matches;
  const QString wanted = filterString.normalized(QString::NormalizationForm_C);
  if (!wanted.isEmpty())
    for (const auto &p : c.participants) {
      const QString name = QString::fromStdString(p.name).toLower().normalized(QString::NormalizationForm_C);
      if (!name.isEmpty() && name.contains(wanted)) matches.push_back(p);
    }
  noResultsTip->setVisible(matches.empty());
  if (matches.empty()) {
    spotlightContainer->hide();
    audienceContainer->hide();
    return;
  }
  const size_t k = townHallPartition(matches);
  spotlightContainer->setVisible(k < matches.size());
  for (size_t i = k; i < matches.size(); i++) entries.add(matches[i], c.permittedActions, spotlightStackView, delegate);
  entries.closeList();
  audienceContainer->setVisible(k > 0);
  for (size_t i = 0; i < k; i++) entries.add(matches[i], c.permittedActions, audienceStackView, delegate);
  entries.closeList();
}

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
  listsLayout->addWidget(section("call_spotlight_speakers_title", &presentersList, lists));
  emptySpotlightTip = emptySpotlightTipText = tip(QString(), lists);
  listsLayout->addWidget(emptySpotlightTip);
  listsLayout->addWidget(section("call_spotlight_audience_title", &attendeesList, lists));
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
  contentLayout->addWidget(filterSearchView, 0, 0);
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addLayout(header());
  layout->addWidget(searchField);
  layout->addWidget(contentContainer, 1);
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
  std::vector<CallInfo::Participant> list = c->participants;
  if (c->selfParticipant) list.insert(list.begin(), *c->selfParticipant);
  const size_t k = townHallPartition(list);
  entries.clear();
  emptySpotlightTip->setVisible(k == list.size());
  for (size_t i = k; i < list.size(); i++) entries.add(list[i], bits, presentersList, this);
  entries.closeList();
  emptyAudienceTip->setVisible(k == 0);
  for (size_t i = 0; i < k; i++) entries.add(list[i], bits, attendeesList, this);
  entries.closeList();
  filterSearchView->viewModel = viewModel;
  filterSearchView->refresh();
}

void TownHallParticipantsViewController::hangupPressed(TownHallParticipantView *sender) {
  const CallInfo *c = call();
  if (!c) return;
  if (!(c->permittedActions & CallPermittedActions::kickParticipants)) {
    logError(tag, "hangupPressed(sender:)", "User is not permitted to kick participants!");
    return;
  }
  const uint32_t id = sender->id.value_or(0);
  if (!c->hasParticipant(id)) {
    logError(tag, "hangupPressed(sender:)", "Couldn't find participant " + std::to_string(id) + " for kick action!");
    return;
  }
  ParticipantHangupPopover::open(hangupPopover, sender, id, sender->name.value_or(QString()), this);
}

void TownHallParticipantsViewController::removeSelfRequested() {
  if (const CallInfo *c = call()) send(HangupCommand(c->id));
}

void TownHallParticipantsViewController::muteToggleRequested(uint32_t id) {
  if (viewModel) viewModel->toggleMuteForParticipant(id);
}

void TownHallParticipantsViewController::presenterToggleRequested(uint32_t id) {
  if (viewModel) viewModel->togglePresenterForParticipant(id);
}
