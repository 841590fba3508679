/*
 * Makes the models of the signed-in application and feeds them from state documents. A document
 * whose counter is not above the last one taken is dropped whole; otherwise account and
 * organisation are compared here and raise their own events, and every other part is handed to the
 * model that owns it. The feeding order is visible to listeners, since a model may raise events
 * while later models still hold their old state.
 */
#include "phone/hollin/desktop/app/models/root/ApplicationModel.h"

#include "phone/hollin/desktop/app/avatarcache/AvatarCache.h"

std::shared_ptr<ApplicationModel> ApplicationModel::create(const State::Account &account,
                                                           const State::Provisioning &provisioning,
                                                           std::shared_ptr<CallModel> callModel) {
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<ApplicationModel> m(new ApplicationModel());
  m->callModel = callModel ? std::move(callModel) : std::make_shared<CallModel>();
  m->conferencesModel = std::make_shared<ConferencesModel>();
  m->audioModel = std::make_shared<AudioModel>();
  m->videoModel = std::make_shared<VideoModel>();
  m->devicesModel = std::make_shared<DevicesModel>();
  // Below zero, so that a first document with counter 0 is still taken.
  m->counter = -1;
  // Account and organisation come from the document that causes the creation, so feeding that same
  // document next raises neither event.
  m->account = account;
  m->organisationName = provisioning.organisation;
  m->chatSubscriptions_ = std::make_shared<SubscriptionsModel>();
  m->chatStubsModel = std::make_shared<ChatStubsModel>(ChatStubsModel::ChatListType::chats);
  m->favouritesModel = std::make_shared<ChatStubsModel>(ChatStubsModel::ChatListType::favourites);
  m->callListModel = std::make_shared<ChatStubsModel>(ChatStubsModel::ChatListType::calls);
  // Shares the conversations model made above, which therefore has to exist first.
  m->notificationsModel = std::make_shared<NotificationsModel>(m->chatSubscriptions_);
  return m;
}

void ApplicationModel::setChatSubscriptions(std::shared_ptr<SubscriptionsModel> model) {
  chatSubscriptions_ = std::move(model);
  propertyChanged.raise(ApplicationProperties::Conversations);
}

void ApplicationModel::consumeState(const State &state) {
  if (counter >= state.counter) return;
  // Compared for difference, not for growth: an account counter that falls from 4 to 2 is still
  // taken as a change.
  if (state.account.counter != account.counter) {
    account = state.account;
    propertyChanged.raise(ApplicationProperties::Account);
  }
  if (state.provisioning.organisation != organisationName) {
    organisationName = state.provisioning.organisation;
    propertyChanged.raise(ApplicationProperties::Organisation);
  }
  chatStubsModel->consumeState(state.im.searches);
  favouritesModel->consumeState(state.im.searches);
  callListModel->consumeState(state.im.searches);
  chatSubscriptions_->consumeState(state.im);
  if (state.im.avatars) AvatarCache::shared().update(state.im.avatars->changeSequence);
  // Comes after the lists and conversations, so a listener to notifications already reads the
  // unread numbers of this document.
  notificationsModel->consumeState(state.notifications);
  callModel->consumeState(state.calls);
  audioModel->consumeState(state.audio);
  videoModel->consumeState(state.video);
  devicesModel->consumeState(state.devices);
  conferencesModel->consumeState(state.conferences);
  // Written last: handlers that run during the feeding still see the previous counter.
  counter = state.counter;
}

// The document counter stays, so after the next sign-in only documents newer than the last one
// taken are accepted.
void ApplicationModel::reset() {
  chatSubscriptions_->reset();
  chatStubsModel->reset();
  favouritesModel->reset();
  callListModel->reset();
  conferencesModel->reset();
  notificationsModel->counter = 0;
}
