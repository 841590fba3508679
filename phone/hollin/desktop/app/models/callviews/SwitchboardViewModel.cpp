/*
 * Keeps the call screens in step with the call model. A list update creates or refreshes view
 * models and pairs consultation calls with their main calls; any other change moves the one call
 * window to the active call; both end in a cleanup of what the list no longer holds. A
 * consultation call has no view model of its own: it hangs on its main call's, and
 * knownConsultationCalls leads from its id to the main call's id. Commands leave through the
 * sender in the seams.
 */
#include "phone/hollin/desktop/app/models/callviews/SwitchboardViewModel.h"

#include "phone/hollin/desktop/app/ecapi/commands/CallCommands.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/states/CallEnumerations.h"

namespace {
constexpr const char *tag = "VIEWMODEL";

std::string idText(const std::optional<uint32_t> &id) { return id ? std::to_string(*id) : "nil"; }
}  // namespace

SwitchboardViewModel::SwitchboardViewModel(std::shared_ptr<CallModel> callModel, Seams seams)
    : model(std::move(callModel)), seams_(std::move(seams)) {
  seams_.permissions = permissionsOrDesktop(std::move(seams_.permissions));
}

SwitchboardViewModel::~SwitchboardViewModel() = default;

// Two steps, because the window maker and the handler need a shared pointer to the switchboard,
// which does not exist inside the constructor. The window is made before the handler is added,
// since setCallWindowOwner uses it without a null test.
std::shared_ptr<SwitchboardViewModel> SwitchboardViewModel::create(std::shared_ptr<CallModel> model, Seams seams) {
  std::shared_ptr<SwitchboardViewModel> s(new SwitchboardViewModel(std::move(model), std::move(seams)));
  s->callWindow = s->seams_.windows.makeCallWindow(s);
  s->model->propertyChanged.addHandler(s, &SwitchboardViewModel::modelChanged);
  return s;
}

// Also null while a consultation call is active, as those are not in callViewModels.
std::shared_ptr<CallViewModel> SwitchboardViewModel::activeCallViewModel() const {
  const std::optional<uint32_t> &active = model->activeCallId();
  if (!active) return nullptr;
  auto it = callViewModels.find(*active);
  return it == callViewModels.end() ? nullptr : it->second;
}

// Takes the window from the old owner before lending it to the new one, so two calls never hold it
// together. An owner without a view model hides the window just as no owner does, so add the view
// model first.
void SwitchboardViewModel::setCallWindowOwner(std::optional<uint32_t> owner) {
  if (owner == callWindowOwner_) return;
  const std::optional<uint32_t> old = callWindowOwner_;
  callWindowOwner_ = owner;
  logInfo(tag, "callWindowOwner", "Call window owner: " + idText(old) + " -> " + idText(owner));
  if (old) {
    auto it = callViewModels.find(*old);
    if (it != callViewModels.end()) {
      it->second->callWindow.reset();
      if (it->second->incomingCallWindow) it->second->incomingCallWindow->viewNeedsReload();
    }
  }
  auto it = owner ? callViewModels.find(*owner) : callViewModels.end();
  if (it != callViewModels.end()) {
    it->second->callWindow = callWindow;
    if (it->second->incomingCallWindow) it->second->incomingCallWindow->viewNeedsReload();
    callWindow->refresh();
  } else {
    callWindow->hideWindow();
  }
}

// Does nothing when the main call is gone or has no consultation, so callers need not check and
// the window is not told twice.
void SwitchboardViewModel::clearConsultation(uint32_t mainId) {
  auto it = callViewModels.find(mainId);
  if (it == callViewModels.end() || !it->second->consultationCallInfo) return;
  it->second->consultationCallInfo = nullptr;
  it->second->consultationType.reset();
  it->second->consultationPicked.clear();
  if (std::shared_ptr<CallWindowProtocol> w = it->second->callWindow.lock()) w->consultationChanged();
}

void SwitchboardViewModel::modelChanged(CallModel::CallProperties property) {
  if (property == CallModel::CallProperties::updated) {
    for (const std::shared_ptr<const CallInfo> &c : model->calls) {
      if (c->type == CallInfo::CallType::consultation) {
        updateConsultation(c);
        continue;
      }
      // A known consultation call that now comes as an ordinary one has left its main call, as
      // after a completed transfer. It must be unpaired here, before it gets a view model.
      auto known = knownConsultationCalls.find(c->id);
      std::optional<uint32_t> formerMain;
      if (known != knownConsultationCalls.end()) {
        formerMain = known->second;
        knownConsultationCalls.erase(known);
        clearConsultation(*formerMain);
      }
      auto it = callViewModels.find(c->id);
      if (it != callViewModels.end()) it->second->update(c);
      else addCallViewModel(c);
      // Comes after the view model exists; otherwise the new owner would not be found and the
      // window would hide.
      if (formerMain && callWindowOwner_ == formerMain) setCallWindowOwner(c->id);
    }
  } else {
    const std::optional<uint32_t> &active = model->activeCallId();
    if (!active) {
      auto owner = callWindowOwner_ ? callViewModels.find(*callWindowOwner_) : callViewModels.end();
      // An ended call keeps the window until it leaves the list; cleanUp then takes it away.
      if (owner != callViewModels.end() && owner->second->callInfo->state == CallState::ended)
        logInfo("VIEW", "modelChanged(property:)", "Active call is nil, but current call in ENDED. Ignoring...");
      else
        setCallWindowOwner(std::nullopt);
    } else if (knownConsultationCalls.count(*active)) {
      logInfo("VIEW", "modelChanged(property:)", "Active call is consultation call. Ignoring...");
    } else {
      setCallWindowOwner(*active);
    }
  }
  cleanUp();
}

void SwitchboardViewModel::cleanUp() {
  auto listed = [&](uint32_t id) {
    for (const auto &c : model->calls)
      if (c->id == id) return true;
    return false;
  };
  // Loops over a copy, since erasing from the map would invalidate the iterator in use.
  const auto viewModels = callViewModels;
  for (const auto &[id, viewModel] : viewModels) {
    if (listed(id)) continue;
    callViewModels.erase(id);
    viewModel->tearDown();
    if (callWindowOwner_ == id) setCallWindowOwner(std::nullopt);
  }
  // Runs after the view models are dropped, so the main call may already be gone;
  // clearConsultation allows for that.
  const auto consultations = knownConsultationCalls;
  for (const auto &[consultation, mainId] : consultations) {
    if (listed(consultation)) continue;
    clearConsultation(mainId);
    knownConsultationCalls.erase(consultation);
  }
}

void SwitchboardViewModel::updateConsultation(const std::shared_ptr<const CallInfo> &c) {
  const std::string fn = "updateConsultation(with:)";
  if (!c->parentId) {
    logError(tag, fn, "Couldn't determine parent call! Hanging up consultation call " + std::to_string(c->id));
    sender().sendAsync(HangupCommand(c->id));
    return;
  }
  auto parent = callViewModels.find(*c->parentId);
  if (parent == callViewModels.end()) {
    logError(tag, fn, "Couldn't get view model of parent call! Hanging up consultation call " + std::to_string(c->id));
    sender().sendAsync(HangupCommand(c->id));
    return;
  }
  // The dial held back for this call can go now. It is taken out of the slot before it is started,
  // so a later update cannot send it twice.
  if (awaitingConsultationCall && awaitingConsultationCall->id == *c->parentId) {
    std::shared_ptr<const EcapiCommand> command = awaitingConsultationCall->command;
    awaitingConsultationCall.reset();
    startCall(*command);
  }
  std::shared_ptr<CallViewModel> main = parent->second;
  knownConsultationCalls[c->id] = main->callInfo->id;
  main->consultationCallInfo = c;
  if (std::shared_ptr<CallWindowProtocol> w = main->callWindow.lock()) w->consultationChanged();
}

void SwitchboardViewModel::addCallViewModel(const std::shared_ptr<const CallInfo> &c) {
  auto viewModel = std::make_shared<CallViewModel>(c, shared_from_this());
  viewModel->incomingCallWindow = seams_.windows.makeIncomingWindow(viewModel);
  callViewModels[c->id] = viewModel;
  viewModel->update(c);
}

// Starts the command at once if the parent already has a consultation call, else keeps a clone, as
// the caller's command may not outlive this call. There is one slot: a second waiting command
// replaces the first.
void SwitchboardViewModel::sendWhenConsultationCallKnown(uint32_t parentId, const EcapiCommand &command) {
  for (const auto &[consultation, mainId] : knownConsultationCalls)
    if (mainId == parentId) {
      startCall(command);
      return;
    }
  awaitingConsultationCall = Awaiting{parentId, std::shared_ptr<const EcapiCommand>(command.clone())};
}

void SwitchboardViewModel::hangupActiveCallAndAnswer(uint32_t a) {
  const std::string fn = "hangupActiveCallAndAnswer";
  const std::optional<uint32_t> active = model->activeCallId();
  if (!active) {
    logError(tag, fn, "Asked to hangup and answer, but no active call exists.");
    sender().sendAsync(AnswerCallCommand(a));
    return;
  }
  if (*active == a) {
    logError(tag, fn, "Asked to hangup and answer, but call " + std::to_string(a) + " is already the active call.");
    return;
  }
  // An active consultation call stands for its main call: with 6 active and paired to 5, answering
  // 7 hangs up 5.
  auto known = knownConsultationCalls.find(*active);
  const uint32_t h = known != knownConsultationCalls.end() ? known->second : *active;
  logInfo(tag, fn, "Hanging up call " + std::to_string(h) + " and answering call " + std::to_string(a));
  sender().sendAsync(HangupAndAnswerCommand(h, a));
}
