/*
 * Builds the header row and menu shared by the panes, and turns clicks into conference commands or
 * calls on the view model and call view controller. Commands leave through one send method, which
 * prefers the switchboard's sender. Pressing lock or unlock changes nothing on screen by itself:
 * the display follows the call record when a pane next calls refreshLock.
 */
#include "phone/hollin/desktop/app/view/calling/MeetingSidebar.h"

#include <QHBoxLayout>
#include <QMenu>

#include "phone/hollin/desktop/app/ecapi/commands/InCallCommands.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/helpers/ModalAlert.h"
#include "phone/hollin/desktop/app/images/NamedImages.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/callviews/CallViewModel.h"
#include "phone/hollin/desktop/app/models/callviews/SwitchboardViewModel.h"
#include "phone/hollin/desktop/app/view/calling/CallButtons.h"
#include "phone/hollin/desktop/app/view/calling/CallImages.h"
#include "phone/hollin/desktop/app/view/calling/CallMainContentController.h"
#include "phone/hollin/desktop/app/view/calling/CallViewController.h"

namespace {
constexpr const char *tag = "VIEW";
}

MeetingSidebar::MeetingSidebar(QWidget *parent)
    : QWidget(parent),
      addParticipantButton(imageBoxButton("addParticipant", Qt::transparent, "addParticipantButton",
                                          l10n::localized("call_addParticipant_title"), this)),
      closeButton(imageBoxButton("close", Qt::transparent, "closeButton", l10n::localized("dialog_close"), this)),
      optionsMenu(new QToolButton(this)),
      lockedMeetingIcon(new QLabel(this)),
      header_(new QHBoxLayout) {
  // A QWidget subclass does not paint its style sheet background without this attribute. The
  // MeetingSidebar selector matches subclasses too, but keeps the white off child widgets of other
  // types.
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet("MeetingSidebar { background: white; }");
  setMinimumWidth(240);
  // Parented to the button because setMenu does not take ownership of the menu.
  auto *menu = new QMenu(optionsMenu);
  lockMeetingMenuItem = menu->addAction(l10n::localized("call_participants_lock_menu"));
  unlockMeetingMenuItem = menu->addAction(l10n::localized("call_participants_unlock_menu"));
  menu->addSeparator();
  muteAllMenuItem = menu->addAction(l10n::localized("call_participants_muteAll_menu"));
  unmuteAllMenuItem = menu->addAction(l10n::localized("call_participants_unmuteAll_menu"));
  endMeetingMenuItem = menu->addAction(l10n::localized("call_endMeeting_button"));
  optionsMenu->setMenu(menu);
  // A press opens the menu at once; the button has no action of its own.
  optionsMenu->setPopupMode(QToolButton::InstantPopup);
  optionsMenu->setIcon(namedIcon("moreOptions"));
  markImageName(optionsMenu, "moreOptions");
  optionsMenu->setAutoRaise(true);
  // The picture says it opens a menu; Qt's arrow beside it would say it twice.
  optionsMenu->setStyleSheet("QToolButton::menu-indicator { image: none; }");
  optionsMenu->setToolTip(l10n::localized("call_participants_options_tooltip"));
  // The button shows only a picture, so screen readers get the tooltip's text as its name.
  optionsMenu->setAccessibleName(optionsMenu->toolTip());
  optionsMenu->setObjectName("optionsMenu");
  // Passing this as the context ends each connection when the sidebar is destroyed.
  connect(lockMeetingMenuItem, &QAction::triggered, this, [this] { lockPressed(); });
  connect(unlockMeetingMenuItem, &QAction::triggered, this, [this] { unlockPressed(); });
  connect(muteAllMenuItem, &QAction::triggered, this, [this] { MuteAllPressed(); });
  connect(unmuteAllMenuItem, &QAction::triggered, this, [this] { UnmuteAllPressed(); });
  connect(endMeetingMenuItem, &QAction::triggered, this, [this] { endMeetingPressed(); });
  showCallImage(lockedMeetingIcon, "meetingLocked");
  lockedMeetingIcon->setToolTip(l10n::localized("call_participants_locked_tooltip"));
  lockedMeetingIcon->setAccessibleName(lockedMeetingIcon->toolTip());
  lockedMeetingIcon->setObjectName("lockedMeetingIcon");
  lockedMeetingIcon->hide();
  closeButton->action = weakAction(this, &MeetingSidebar::closePressed);
  auto *title = new QLabel(l10n::localized("call_participants_title"), this);
  title->setTextFormat(Qt::PlainText);
  // The row is filled here but not installed as the sidebar's layout; a pane takes it through
  // header() to place it. The title's stretch of 1 pushes the icon and buttons to the far end.
  header_->addWidget(title, 1);
  header_->addWidget(lockedMeetingIcon);
  header_->addWidget(optionsMenu);
  header_->addWidget(addParticipantButton);
  header_->addWidget(closeButton);
}

// Null without a view model or a record. The view model's callInfo owns the record, so callers use
// the pointer at once and do not store it.
const CallInfo *MeetingSidebar::call() const { return viewModel ? viewModel->callInfo.get() : nullptr; }

// Without a view model, or once its switchboard is gone, the command sends itself at
// user-initiated priority instead of being dropped.
void MeetingSidebar::send(const EcapiCommand &command) const {
  std::shared_ptr<SwitchboardViewModel> board = viewModel ? viewModel->switchboard.lock() : nullptr;
  if (board) board->sender().sendAsync(command);
  else command.sendAsync(DispatchQos::userInitiated);
}

void MeetingSidebar::refreshLock() {
  const CallInfo *c = call();
  // Only what the core states counts: absent is unlocked, no controls.
  optionsMenu->setEnabled(c && c->conferenceShowLockControls.value_or(false));
  setMeetingLocked(c && c->conferenceIsLocked.value_or(false));
}

// Exactly one of the two menu items is visible at a time, and the icon goes with the unlock item.
void MeetingSidebar::setMeetingLocked(bool locked) {
  lockMeetingMenuItem->setVisible(!locked);
  unlockMeetingMenuItem->setVisible(locked);
  lockedMeetingIcon->setVisible(locked);
}

// Sends one command per participant in the record, each pairing the call's id with the
// participant's, so an empty list sends nothing.
void MeetingSidebar::MuteAllPressed() {
  logInfo(tag, "MuteAllPressed(_:)", "Participants: User pressed mute all");
  const CallInfo *c = call();
  if (!c) return;
  for (const auto &p : c->participants) send(MuteParticipantCommand(c->id, p.id));
}

// Mirrors mute all, walking the same record with the unmute command.
void MeetingSidebar::UnmuteAllPressed() {
  logInfo(tag, "UnmuteAllPressed(_:)", "Participants: User pressed unmute all");
  const CallInfo *c = call();
  if (!c) return;
  for (const auto &p : c->participants) send(UnmuteParticipantCommand(c->id, p.id));
}

// Sends only the request. The menu and icon keep their state until the record reports the lock.
void MeetingSidebar::lockPressed() {
  logInfo(tag, "lockPressed(_:)", "Participants: User pressed lock");
  send(LockConferenceCommand());
}

void MeetingSidebar::unlockPressed() {
  logInfo(tag, "unlockPressed(_:)", "Participants: User pressed unlock");
  send(UnlockConferenceCommand());
}

// Nothing is sent until the alert has returned, and then for one answer only; any other result
// leaves the meeting running. The leave-meeting popover sends the same command without this
// question.
void MeetingSidebar::confirmEndMeeting() {
  const int answer = runModalAlert(l10n::localized("call_endMeeting_title"), l10n::localized("call_endMeeting_text"),
                                   {{l10n::localized("call_endMeeting_confirm")}, {l10n::localized("dialog_cancel")}});
  if (answer == 1000) send(EndConferenceCommand());
}

void MeetingSidebar::addPressed() {
  logInfo(tag, "addPressed(_:)", "Participants: User pressed add participant");
  if (!viewModel) return;
  // Set before the slideover is presented, so the type is already in place when it opens. The
  // slideover is given the sidebar's current width.
  viewModel->consultationType = CallViewModel::ConsultationType::add;
  if (callViewController) callViewController->presentAddParticipantSlideover(width());
}

void MeetingSidebar::closePressed() {
  if (!callViewController) return;
  // The toggle is switched off together with the pane, so it does not stay on after the pane has
  // closed.
  callViewController->mainContentController()->setParticipantsToggle(false);
  callViewController->showParticipants(false);
}

// Called through the delegate interface once the user has confirmed. Removal goes through the view
// model rather than send(), so without a view model the press is logged and nothing more happens.
void MeetingSidebar::hangupConfirmed(uint32_t participantId) {
  logInfo(tag, "hangupConfirmed(for:)", "Participants: user confirmed kick of participant " + std::to_string(participantId));
  if (viewModel) viewModel->kickParticipant(participantId);
}
