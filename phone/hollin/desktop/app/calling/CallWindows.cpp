#include "phone/hollin/desktop/app/calling/CallWindows.h"

std::shared_ptr<CallWindowController> CallWindowController::instantiate(std::weak_ptr<void> switchboard) {
  auto window = std::make_shared<CallWindowController>();
  window->switchboard = std::move(switchboard);
  return window;
}
