#pragma once
// The models of the signed-in application, each fed its part of every newer
// state document in a fixed order: account, organisation, the three
// sidebar lists, conversations, avatars, notifications, calls, audio,
// video, devices, meetings. Made once per process; sign-out empties the
// conversations, lists and meetings and keeps the rest.

#include <memory>
#include <optional>
#include <string>

#include "phone/hollin/desktop/app/models/calls/CallModel.h"
#include "phone/hollin/desktop/app/models/chats/SubscriptionsModel.h"
#include "phone/hollin/desktop/app/models/events/Event.h"
#include "phone/hollin/desktop/app/models/lists/ChatStubsModel.h"
#include "phone/hollin/desktop/app/models/media/AudioModel.h"
#include "phone/hollin/desktop/app/models/media/ConferencesModel.h"
#include "phone/hollin/desktop/app/models/media/DevicesModel.h"
#include "phone/hollin/desktop/app/models/media/VideoModel.h"
#include "phone/hollin/desktop/app/models/notifications/NotificationsModel.h"
#include "phone/hollin/desktop/app/states/State.h"

class ApplicationModel {
 public:
  enum class ApplicationProperties { Conversations, Stubs, Favourites, Calls, Notifications, Organisation, Account };
  // Makes the models of the application. The call model starts the video
  // engine; tests may give their own call model.
  static std::shared_ptr<ApplicationModel> create(const State::Account &account,
                                                  const State::Provisioning &provisioning,
                                                  std::shared_ptr<CallModel> callModel = nullptr);

  Event<ApplicationProperties> propertyChanged;
  bool initialised = false;
  const std::shared_ptr<SubscriptionsModel> &chatSubscriptions() const { return chatSubscriptions_; }
  void setChatSubscriptions(std::shared_ptr<SubscriptionsModel> model);
  std::shared_ptr<ChatStubsModel> chatStubsModel, favouritesModel, callListModel;
  State::Account account;
  std::optional<std::string> organisationName;
  std::shared_ptr<NotificationsModel> notificationsModel;
  std::shared_ptr<CallModel> callModel;
  std::shared_ptr<ConferencesModel> conferencesModel;
  std::shared_ptr<AudioModel> audioModel;
  std::shared_ptr<VideoModel> videoModel;
  std::shared_ptr<DevicesModel> devicesModel;
  int64_t counter = -1;

  void consumeState(const State &state);
  void reset();

 private:
  ApplicationModel() = default;
  std::shared_ptr<SubscriptionsModel> chatSubscriptions_;
};
