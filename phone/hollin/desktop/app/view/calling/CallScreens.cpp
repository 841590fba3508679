/*
 * Turns one set of seams into the two factories that make the call windows and the incoming-call
 * windows, filling in the defaults once, before either factory exists.
 */
#include "phone/hollin/desktop/app/view/calling/CallScreens.h"

#include "phone/hollin/desktop/app/calling/CallWindows.h"
#include "phone/hollin/desktop/app/view/calling/CallWindowController.h"
#include "phone/hollin/desktop/app/view/calling/IncomingCallWindow.h"
#include "phone/hollin/desktop/app/view/calling/LocalPreview.h"

CallWindowMakers callScreens(CallScreenSeams seams) {
  // Settled before the lambdas copy it, so call windows and incoming windows share one permissions
  // object.
  seams.permissions = permissionsOrDesktop(std::move(seams.permissions));
  CallWindowMakers makers;
  makers.callWindow = [seams](std::weak_ptr<SwitchboardViewModel> switchboard) -> std::shared_ptr<CallWindowProtocol> {
    return CallWindowController::instantiate(std::move(switchboard), seams);
  };
  // Captured as a bare pointer, so the preview must outlive the factory too.
  LocalPreview *preview = seams.preview ? seams.preview : &LocalPreview::engine();
  makers.incomingWindow = [preview, permissions = seams.permissions, gl = seams.videoGl](
                              std::weak_ptr<CallViewModel> viewModel) -> std::shared_ptr<WindowProtocol> {
    return std::make_shared<IncomingCallWindow>(std::move(viewModel), *preview, permissions, gl);
  };
  return makers;
}
