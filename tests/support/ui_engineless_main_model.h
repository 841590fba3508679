#pragma once
// The root model for tests whose application needs no video: its call
// model is made without the engine.

#include <memory>

#include "phone/hollin/desktop/app/models/calls/CallModel.h"
#include "phone/hollin/desktop/app/models/root/MainModel.h"

inline std::shared_ptr<MainModel> mainModelWithoutEngine() {
  MainModel::Seams seams;
  seams.makeCallModel = [] { return std::make_shared<CallModel>([] { return true; }); };
  return std::make_shared<MainModel>(std::move(seams));
}
