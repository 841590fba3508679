#include "phone/hollin/desktop/app/models/appviews/ConferencesViewModel.h"

#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"

ConferencesViewModel::ConferencesViewModel(std::shared_ptr<ConferencesModel> m) : model(std::move(m)) {
  getConferencesFrom(*model);
}

void ConferencesViewModel::getConferencesFrom(const ConferencesModel &from) {
  renderedConferences = from.knownConferences;
  if (renderedConferences.size() == lastCount_) return;
  lastCount_ = renderedConferences.size();
  broadcastFrom(this, Broadcasts::updateSidebarBadgeMeetings(), UserInfo{{"count", int64_t(lastCount_)}});
}

void ConferencesViewModel::modelChanged(ConferencesModel::ConferenceProperties) { getConferencesFrom(*model); }
