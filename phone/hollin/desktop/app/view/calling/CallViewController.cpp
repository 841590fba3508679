/*
 * Drives the call window from the view model's callInfo: callStateChanged() turns each reported
 * state into calls on the main pane, while currentCallId, onHold and inCall remember what has
 * already been shown, so repeated reports do no harm. Entering state 4 starts a one-second timer,
 * and its ticks rewrite the status text and the window title from callWindowLocaliseKey, which
 * must be updated first. reloadCallView() brings the presentation back in line without starting
 * the timer. The view model has to be set before states are shown, and stopping the timer comes
 * before the final title, or a tick would replace it.
 */
#include "phone/hollin/desktop/app/view/calling/CallViewController.h"

#include <QSplitter>
#include <QVBoxLayout>

#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/callviews/CallViewModel.h"
#include "phone/hollin/desktop/app/states/CallEnumerations.h"
#include "phone/hollin/desktop/app/view/calling/AddParticipant.h"
#include "phone/hollin/desktop/app/view/calling/ChatSidebarViewController.h"
#include "phone/hollin/desktop/app/view/calling/CallMainContentController.h"
#include "phone/hollin/desktop/app/view/calling/DisplayAwake.h"
#include "phone/hollin/desktop/app/view/calling/ParticipantsSidebar.h"
#include "phone/hollin/desktop/app/view/calling/TownHall.h"
#include "phone/hollin/desktop/app/webview/WebViewContentController.h"

namespace {
constexpr const char *tag = "VIEW";

QString qtext(const std::string &s) { return QString::fromStdString(s); }

// Counts from the first call to this function, not from the start of the process, because the
// static is started on first use. Callers may use only differences between two readings.
int64_t processMilliseconds() {
  static QElapsedTimer since = [] {
    QElapsedTimer t;
    t.start();
    return t;
  }();
  return since.elapsed();
}

}  // namespace

// The argument has been moved from by the time main_ is built, so main_ is given the member
// seams_. That works because seams_ is declared before main_ in the class and members are
// initialised in that order.
CallViewController::CallViewController(CallScreenSeams seams, QWidget *parent)
    : QWidget(parent), seams_(std::move(seams)), main_(new CallMainContentController(seams_, this)) {
  // Must come before buildSidebars(), which hands the clock to the consultation view. startTimer()
  // and secondTick() call it unchecked, and calling an empty std::function throws.
  if (!seams_.clock) seams_.clock = processMilliseconds;
  setObjectName("callViewController");
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  buildSidebars();
  layout->addWidget(mainSplitView);
  main_->callViewController = this;
  timer_.setTimerType(Qt::PreciseTimer);
  timer_.setInterval(1000);
  connect(&timer_, &QTimer::timeout, this, [this] { secondTick(); });
}

CallViewController::~CallViewController() {
  // A widget with a parent is deleted by that parent; a dismissed slide-over has none, so it has
  // to be deleted here.
  if (!addParticipantsSlideover->parentWidget()) delete addParticipantsSlideover;
}

// Gives the panes the same shared model. The consultation view gets it later, in
// showConsultationView(), and the chat pane gets its own chat model in loadChat(). No state is
// shown from here: that waits for callStateChanged() or reloadCallView().
void CallViewController::setViewModel(std::shared_ptr<CallViewModel> viewModel) {
  viewModel_ = std::move(viewModel);
  main_->viewModel = viewModel_;
  participantsSidebar->viewModel = viewModel_;
  townHallSidebar->viewModel = viewModel_;
  addParticipantsSlideover->viewModel = viewModel_;
  hideSidebars();
}

void CallViewController::setWindowTitleText(const QString &title) {
  if (QWidget *w = window()) w->setWindowTitle(title);
}

void CallViewController::callStateChanged() {
  const std::string fn = "callStateChanged()";
  if (!viewModel_) return;
  const CallInfo &call = *viewModel_->callInfo;
  // A new id is handled before the state itself: callChanged() clears onHold and inCall, so a
  // second call arriving directly in state 4 still counts as newly connected and starts its time
  // from zero.
  if (!currentCallId || *currentCallId != call.id) {
    logInfo(tag, fn,
            "Call view changed id: " + (currentCallId ? std::to_string(*currentCallId) : std::string("nil")) +
                " -> " + std::to_string(call.id));
    currentCallId = call.id;
    callChanged();
  }
  logInfo(tag, fn, "Call state changed to " + callStateText(call.state));
  switch (call.state) {
    case 2:
    case 7:
      showOutgoingState();
      break;
    case 4: {
      // The flag is cleared before resumeCall(), so the next tick shows the running time again and
      // not the on-hold text.
      if (onHold) {
        onHold = false;
        resumeCall();
      }
      // Going from state 4 to 5 and back leaves inCall true, so the timer is not restarted: a call
      // held for 30 seconds at 01:00 comes back showing about 01:30.
      const bool first = !inCall;
      inCall = true;
      if (first) {
        // Zeroed before callTimeText() reads them, so the pane shows 00:00 until the first tick a
        // second later.
        hours = mins = secs = 0;
        main_->showCallStatus(callTimeText());
        startTimer();
        refreshCallContent();
        main_->showCallConnected();
      }
      break;
    }
    case 5:
      if (!onHold) {
        onHold = true;
        holdCall();
      }
      break;
    case 6:
      // A call that ends while held leaves the on-hold presentation first, then goes to the ended
      // one.
      if (onHold) {
        onHold = false;
        resumeCall();
      }
      inCall = false;
      endCallState();
      break;
    default:
      break;
  }
  // Runs for every state, including those the switch ignores. After state 6 it may change the
  // title key, but the timer is stopped, so the ended title stays.
  refreshCallContent();
}

void CallViewController::reloadCallView() {
  if (!viewModel_) return;
  const CallInfo &call = *viewModel_->callInfo;
  // In a conference callHold is ignored and selfHold decides; in a one-to-one call either flag
  // means held. With callHold true and selfHold false, a conference counts as running and a
  // one-to-one call as held.
  const bool held = (call.isConference || !call.callHold) ? call.selfHold : true;
  if (held != onHold) {
    onHold = held;
    if (held) holdCall();
    else resumeCall();
  }
  switch (call.state) {
    case 2:
    case 7:
      showOutgoingState();
      break;
    case 4:
      refreshCallContent();
      break;
    case 6:
      endCallState();
      break;
    default:
      break;
  }
}

// Brings the window back to a neutral state between calls. The hold is lifted while onHold still
// tells it was there, and the main pane is reset last, after the panes and the consultation view
// have settled.
void CallViewController::callChanged() {
  if (onHold) {
    onHold = false;
    resumeCall();
  }
  inCall = false;
  stopTimer();
  hideSidebars();
  setInConsultation(viewModel_ && viewModel_->consultationCallInfo != nullptr);
  main_->resetForNewCall();
}

// Reads viewModel_ without a check; callStateChanged() and reloadCallView() test it before coming
// here.
void CallViewController::showOutgoingState() {
  const CallInfo &call = *viewModel_->callInfo;
  setWindowTitleText(call.isConference
                         ? l10n::localized("call_title_outgoing_meeting")
                         : l10n::localizedFormat("call_title_outgoing", {qtext(call.shownName())}));
  main_->showOutgoingCall();
}

void CallViewController::refreshCallContent() {
  updateCallTitleKey();
  main_->callUpdate();
  if (viewModel_ && viewModel_->callInfo->state == CallState::inCall && viewModel_->callInfo->isConference)
    showParticipantsSidebarFor(viewModel_->callInfo->isTownHall);
}

// Order decides the title: hold wins over town hall, town hall over meeting, and only a one-to-one
// call is told apart as voice or video. This sets just the key; the title itself changes at the
// next tick, up to a second later.
void CallViewController::updateCallTitleKey() {
  if (!viewModel_) return;
  const CallInfo &call = *viewModel_->callInfo;
  if ((!call.isConference && call.callHold) || call.selfHold) callWindowLocaliseKey = "call_title_onHold";
  else if (call.isTownHall) callWindowLocaliseKey = "call_title_incall_meetingSpotlight";
  else if (call.isConference) callWindowLocaliseKey = "call_title_incall_meeting";
  else callWindowLocaliseKey = call.audioOnly ? "call_title_incall_voice" : "call_title_incall_video";
}

// Callers set onHold first, because the timer keeps running through a hold and each tick picks its
// text by that flag.
void CallViewController::holdCall() {
  logInfo(tag, "holdCall()", "Holding call");
  main_->showCallStatus(l10n::localized("call_status_onHold"));
  updateCallTitleKey();
  main_->showCallOnHold();
}

void CallViewController::resumeCall() {
  logInfo(tag, "resumeCall()", "Resuming call");
  updateCallTitleKey();
  main_->showCallResumed();
}

void CallViewController::startTimer() {
  stopTimer();
  timerStart_ = seams_.clock();
  timer_.start();
}

void CallViewController::stopTimer() { timer_.stop(); }

void CallViewController::secondTick() {
  // From the clock, rounded: a tick a little early or late shows the same.
  const int64_t total = (seams_.clock() - timerStart_ + 500) / 1000;
  // With 3725400 ms elapsed, total is 3725900 / 1000 = 3725: 3725 / 3600 gives 1 hour, 62 % 60
  // gives 2 minutes and 3725 % 60 gives 5 seconds.
  hours = static_cast<int>(total / 3600);
  mins = static_cast<int>(total / 60 % 60);
  secs = static_cast<int>(total % 60);
  main_->showCallStatus(onHold ? l10n::localized("call_status_onHold") : callTimeText());
  if (!viewModel_ || callWindowLocaliseKey.isEmpty()) return;
  setWindowTitleText(
      l10n::localizedFormat(callWindowLocaliseKey, {qtext(viewModel_->callInfo->shownName()), callTimeText()}));
}

// The hours appear only from the first full hour: 59:59 is followed by 01:00:00.
QString CallViewController::callTimeText() const {
  if (hours < 1) return QString::asprintf("%02d:%02d", mins, secs);
  return QString::asprintf("%02d:%02d:%02d", hours, mins, secs);
}

void CallViewController::endCallState() {
  logInfo("CallViewController", "endCallState()", "Exiting call state");
  if (chatSidebar->chatContentController) chatSidebar->chatContentController->stopScript();
  // Stopped before the title is set, as a later tick would put the in-call title back.
  stopTimer();
  const CallInfo &call = *viewModel_->callInfo;
  const QString reason = l10n::callFailedReason(call.endState);
  // A call that simply ended (hung up, handed over) has no reason to add:
  // the title would say it twice.
  if (reason == l10n::callFailedReason(std::nullopt))
    setWindowTitleText(l10n::localized(call.isConference ? "call_title_meetingEnded" : "call_ended"));
  else
    setWindowTitleText(l10n::localizedFormat(
        call.isConference ? "call_title_meetingEnded_desktop" : "call_title_callEnded_desktop", {reason}));
  hideSidebars();
  main_->showCallEnded();
}

bool CallViewController::windowShouldClose() {
  main_->hangup();
  return true;
}

// Leaving the consultation restarts the main pane's video, so stopPlayers() has to come after it.
void CallViewController::windowWillClose() {
  setInConsultation(false);
  hours = mins = secs = 0;
  stopTimer();
  main_->stopPlayers();
}

void CallViewController::viewDidAppear() {
  // The request is made under this object's pointer, and viewDidDisappear() gives it back under
  // the same one.
  seams_.displayAwake.preventSleep(this, "Quorvane video call");
  // In front of the main window, which a call started from it leaves active.
  if (QWidget *w = window(); w && w != this) {
    w->raise();
    w->activateWindow();
  }
  if (viewModel_ && viewModel_->associatedChat()) loadChat();
  main_->showPendingAudioWarning();
}

void CallViewController::viewDidDisappear() {
  seams_.displayAwake.allowSleep(this);
  // A hidden call window's chat is read by nobody.
  if (chatSidebar->chatContentController) chatSidebar->chatContentController->stopScript();
}

void CallViewController::windowKeyChanged(bool key) {
  if (key == windowIsKey) return;
  windowIsKey = key;
  if (chatSidebar->chatContentController) chatSidebar->chatContentController->setFocusState(key);
}
