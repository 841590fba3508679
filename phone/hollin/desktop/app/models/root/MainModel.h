#pragma once
// The root of all models: the state listener hands it every state document
// on the main queue. The sign-in flow's model takes each one; once the user
// is signed in, the one application model is made (at the first sign-in of
// the process) and fed.

#include <functional>
#include <memory>

#include "phone/hollin/desktop/app/models/events/Event.h"
#include "phone/hollin/desktop/app/models/root/ApplicationModel.h"
#include "phone/hollin/desktop/app/signin/ProvisioningModel.h"
#include "phone/hollin/desktop/app/states/StateConsumer.h"

class MainModel : public StateConsumer {
 public:
  enum class MainProperties { Initialised, Provisioning, Application };
  // What a test replaces: the making of the application's call model, at
  // the first sign-in; tests give one without the video engine. Empty: the
  // call model of the process, with its engine.
  struct Seams {
    std::function<std::shared_ptr<CallModel>()> makeCallModel;
  };

  explicit MainModel(Seams seams = {}) : seams_(std::move(seams)) {}

  Event<MainProperties> propertyChanged;
  bool initialised() const { return initialised_; }
  void setInitialised(bool value);
  std::shared_ptr<ProvisioningModel> provisioningModel = std::make_shared<ProvisioningModel>();
  const std::shared_ptr<ApplicationModel> &applicationModel() const { return applicationModel_; }
  void setApplicationModel(std::shared_ptr<ApplicationModel> model);

  // Main queue only.
  void consumeState(std::shared_ptr<const State> state) override;

 private:
  Seams seams_;
  bool initialised_ = false;
  std::shared_ptr<ApplicationModel> applicationModel_;
};
