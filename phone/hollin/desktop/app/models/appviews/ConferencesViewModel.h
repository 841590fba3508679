#pragma once
// The meetings tab's view model in the least form the application needs
// until that tab is built: its rows are the model's meetings, emptied on
// sign-out, and a change of their number updates the tab's badge.

#include <memory>
#include <vector>

#include "phone/hollin/desktop/app/models/media/ConferencesModel.h"

class ConferencesViewModel {
 public:
  explicit ConferencesViewModel(std::shared_ptr<ConferencesModel> model);
  std::shared_ptr<ConferencesModel> model;
  std::vector<State::ScheduledConferences::Conference> renderedConferences;
  void getConferencesFrom(const ConferencesModel &from);
  void modelChanged(ConferencesModel::ConferenceProperties property);

 private:
  size_t lastCount_ = 0;
};
