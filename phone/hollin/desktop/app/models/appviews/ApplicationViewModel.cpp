/*
 * Holds the signed-in application together: it builds the list, meeting, notification and call
 * view models over one application model, mirrors the account for the screens and follows whether
 * the user is at the machine. Account changes enter through modelChanged(), are copied by
 * refreshAccount() and leave as broadcasts. The two load flags gate the activity loop: once both
 * are true, informAppDelegateViewReady() starts it, and checkUserActivity() re-arms its own timer.
 * A sign-out has two halves: signOutClicked() sends the request, and clearupForSignout() stops the
 * timer, empties the lists and resets the model, so the same object can serve the next sign-in.
 */
#include "phone/hollin/desktop/app/models/appviews/ApplicationViewModel.h"

#include "phone/hollin/desktop/app/ecapi/commands/DeviceCommands.h"
#include "phone/hollin/desktop/app/ecapi/commands/PastaCommands.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/idle/UserIdle.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/callviews/CallHelper.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"

namespace {
constexpr uint32_t statusNormal = 1;    // PHONE_STATUS NORMAL
constexpr uint32_t statusImActive = 3;  // PHONE_STATUS IM_ACTIVE

std::string numberLabel(uint32_t type) {
  switch (type) {
    case 1: return l10n::localized("contact_number_extension", "Extension").toStdString();
    case 3: return l10n::localized("contact_number_mobile", "Mobile").toStdString();
    case 4: return l10n::localized("contact_number_work", "Work").toStdString();
    case 5: return l10n::localized("contact_number_home", "Home").toStdString();
    default: return l10n::localized("contact_number_external", "External").toStdString();
  }
}
}  // namespace

std::shared_ptr<ApplicationViewModel> ApplicationViewModel::create(std::shared_ptr<ApplicationModel> model,
                                                                   Seams seams) {
  std::shared_ptr<ApplicationViewModel> self(new ApplicationViewModel(std::move(model), std::move(seams)));
  ApplicationModel &m = *self->model;
  // Made first because the three lists and the switchboard are given this same object.
  self->subscriptionsViewModel = std::make_shared<SubscriptionsViewModel>(m.chatSubscriptions(), self->seams_.chatCalls);
  m.chatSubscriptions()->propertyChanged.addHandler(self->subscriptionsViewModel,
                                                    &SubscriptionsViewModel::modelChanged);
  auto list = [&](const std::shared_ptr<ChatStubsModel> &stubs, MainWindowTab tab) {
    auto vm = std::make_shared<ChatListViewModel>(stubs, tab);
    stubs->propertyChanged.addHandler(vm, &ChatListViewModel::modelChanged);
    vm->subscriptionsViewModel = self->subscriptionsViewModel;
    return vm;
  };
  self->chatListViewModel = list(m.chatStubsModel, MainWindowTab::chats);
  self->favouritesListViewModel = list(m.favouritesModel, MainWindowTab::favourites);
  self->callListViewModel = list(m.callListModel, MainWindowTab::calls);
  self->notificationsViewModel = std::make_shared<NotificationsViewModel>(m.notificationsModel);
  self->notificationsViewModel->runAlert = self->seams_.runUploadAlert;
  m.notificationsModel->propertyChanged.addHandler(self->notificationsViewModel, &NotificationsViewModel::modelChanged);
  self->conferencesViewModel = std::make_shared<ConferencesViewModel>(m.conferencesModel);
  m.conferencesModel->propertyChanged.addHandler(self->conferencesViewModel, &ConferencesViewModel::modelChanged);
  self->switchboardViewModel = SwitchboardViewModel::create(m.callModel, self->seams_.switchboard);
  self->switchboardViewModel->videoModel = m.videoModel;
  self->switchboardViewModel->devicesModel = m.devicesModel;
  self->switchboardViewModel->setAudioModel(m.audioModel);
  self->switchboardViewModel->subscriptionsViewModel = self->subscriptionsViewModel;
  // The helper is one shared object, so creating another application view model points it at the
  // newest switchboard.
  CallHelper::shared().viewModel = self->switchboardViewModel;
  return self;
}

// The timer interval is shortTimeout in milliseconds, 5.0 * 1000 = 5000. The parameter m is moved
// into model, so the body must read model. The three seams tested here get real implementations
// when left empty; mainViewReady may stay empty and is tested before its call.
ApplicationViewModel::ApplicationViewModel(std::shared_ptr<ApplicationModel> m, Seams seams)
    : model(std::move(m)),
      seams_(std::move(seams)),
      timer_(std::chrono::milliseconds(static_cast<int64_t>(shortTimeout * 1000)), [this] { checkUserActivity(); }) {
  if (!seams_.idleSeconds) seams_.idleSeconds = secondsSinceLastInput;
  if (!seams_.sendStatus) seams_.sendStatus = [](uint32_t status) {
    SetStatusCommand(status).sendAsync(DispatchQos::userInitiated);
  };
  if (!seams_.sendSignOut) seams_.sendSignOut = [] { PastaSignOutCommand().sendAsync(DispatchQos::userInitiated); };
  orgDetails = model->account.org;
  planDetails = model->account.plan;
  planLinks = model->account.links;
  // Assigned directly, not through setDnd(), so that building the object posts no broadcast;
  // refreshAccount(false) returns before its broadcasts for the same reason.
  dnd_ = model->account.dnd;
  refreshAccount(false);
  organisationName = model->organisationName.value_or("");
}

// The timer's callback holds a raw this, so it must not fire once the object is going away.
ApplicationViewModel::~ApplicationViewModel() { timer_.stop(); }

void ApplicationViewModel::refreshAccount(bool withRecords) {
  const State::Account &a = model->account;
  displayName = a.displayName.value_or("");
  userUid = a.userUid.value_or("");
  avatar = a.avatar ? a.avatar : Avatar::create(0, 0, std::string(), std::nullopt);
  presence = a.presence;
  uri = a.username.value_or("");
  size_t at = a.username ? uri.find('@') : std::string::npos;
  subdomain = at == std::string::npos ? "" : uri.substr(at);
  numbers.clear();
  // The account's rows: labels and addresses only, nothing to dial.
  numbers.push_back({l10n::localized("contact_number_email"), QString::fromStdString(uri), std::nullopt, std::nullopt});
  for (const UserNumber &n : a.numbers)
    numbers.push_back({QString::fromStdString(numberLabel(n.type)), QString::fromStdString(n.displayNumber),
                       std::nullopt, std::nullopt});
  if (!withRecords) return;
  orgDetails = a.org;
  planDetails = a.plan;
  planLinks = a.links;
  setDnd(a.dnd);
  // Posted last, when the fields are in place, so a listener that reads them on this broadcast
  // sees the new account.
  broadcastFrom(this, Broadcasts::accountChanged());
}

// Compares the end and enabled fields alone; a change in another field is stored without a
// broadcast. Going from absent to present or back counts as a change.
void ApplicationViewModel::setDnd(std::optional<State::Account::DND> dnd) {
  std::optional<State::Account::DND> old = std::move(dnd_);
  dnd_ = std::move(dnd);
  if (!old && !dnd_) return;
  if (old && dnd_ && old->end == dnd_->end && old->enabled == dnd_->enabled) return;
  broadcastFrom(this, Broadcasts::dndChanged());
}

void ApplicationViewModel::modelChanged(ApplicationModel::ApplicationProperties property) {
  using P = ApplicationModel::ApplicationProperties;
  if (property == P::Organisation) {
    organisationName = model->organisationName.value_or("");
  } else if (property == P::Account) {
    refreshAccount(true);
  }
}

void ApplicationViewModel::setUserIsActive(bool value) {
  const bool changed = value != userIsActive_;
  userIsActive_ = value;
  if (changed) broadcastFrom(this, Broadcasts::userActiveStatusChanged(), ActiveStatus{value});
}

void ApplicationViewModel::setChatListLoaded(bool value) {
  chatListLoaded_ = value;
  logInfo("VIEW", "chatListLoaded", value ? "Chat list loaded" : "Chat list unloaded");
  // Whichever flag comes second starts the loop. Setting a flag to true again while both are set
  // runs the start-up once more.
  if (chatListLoaded_ && chatContentLoaded_) informAppDelegateViewReady();
}

void ApplicationViewModel::setChatContentLoaded(bool value) {
  chatContentLoaded_ = value;
  logInfo("VIEW", "chatContentLoaded", value ? "Chat content loaded" : "Chat content unloaded");
  if (chatListLoaded_ && chatContentLoaded_) informAppDelegateViewReady();
}

void ApplicationViewModel::armTimer() { timer_.start(); }

// The two limits leave a gap: an away user becomes active below 5 s, an active one away above 120
// s. At 60 s neither branch runs, so short pauses do not make the status flip.
void ApplicationViewModel::checkUserActivity() {
  const double idle = seams_.idleSeconds();
  if (userIsActive_ && idle > longTimeout) {
    logInfo("VIEWMODEL", "checkUserActivity()", "User has become inactive");
    seams_.sendStatus(statusNormal);
    setUserIsActive(false);
  } else if (!userIsActive_ && idle < shortTimeout) {
    logInfo("VIEWMODEL", "checkUserActivity()", "User has become active");
    seams_.sendStatus(statusImActive);
    setUserIsActive(true);
  }
  // Re-armed on each check, changed or not; this keeps the loop going until the timer is stopped.
  armTimer();
}

void ApplicationViewModel::informAppDelegateViewReady() {
  logInfo("VIEWMODEL", "informAppDelegateViewReady()", "Starting user activity timer loop");
  setUserIsActive(false);
  armTimer();
  checkUserActivity();
  logInfo("VIEWMODEL", "informAppDelegateViewReady()", "Informing AppDelegate main view is ready");
  if (seams_.mainViewReady) seams_.mainViewReady();
}

void ApplicationViewModel::signOutClicked() {
  logInfo("VIEWMODEL", "signOutClicked()", "Signing out");
  // From a worker with the client's deadline: a hung core must not freeze
  // the windows; the sign-out comes back through the state either way.
  seams_.sendSignOut();
}

void ApplicationViewModel::clearupForSignout() {
  logInfo("VIEWMODEL", "clearupForSignout()", "Application ViewModel tearing down application for signout");
  timer_.stop();
  setUserIsActive(false);
  subscriptionsViewModel->removeAll();
  for (const auto &list : {chatListViewModel, favouritesListViewModel, callListViewModel}) {
    list->clear();
    list->initialised = false;
  }
  conferencesViewModel->renderedConferences.clear();
  // With false neither setter can report the view as ready; both flags must become true again
  // after the next sign-in.
  setChatContentLoaded(false);
  setChatListLoaded(false);
  // Posted before the reset, so the signing-out notice goes out ahead of the clearing of the
  // model's data.
  broadcastFrom(this, Broadcasts::signingOut());
  model->reset();
}
