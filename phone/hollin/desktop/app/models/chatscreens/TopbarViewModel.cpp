#include "phone/hollin/desktop/app/models/chatscreens/TopbarViewModel.h"

TopbarViewModel::TopbarViewModel(std::shared_ptr<ChatModel> m) : model(std::move(m)) {
  if (model->detail) title = model->detail->title;
}

void TopbarViewModel::modelChanged(ChatModel::ChatProperties property) {
  heard.push_back(property);
  if (property == ChatModel::ChatProperties::Title && model->detail) title = model->detail->title;
}

void DuologueTopbarViewModel::renderStatusText() { statusRendered = true; }
