/*
 * Sends a dial command from a worker and, if the core refuses it, brings the refusal text back to
 * the main queue.
 */
#include "phone/hollin/desktop/app/models/callviews/CallCommandSender.h"

#include <memory>

#include "phone/hollin/desktop/app/dispatch/MainQueue.h"
#include "phone/hollin/desktop/app/ecapi/JsonRead.h"

void CallCommandSender::startCall(const EcapiCommand &command, CallRefusalHandler refused) {
  // The worker may run after the caller's command is gone, so it sends a copy.
  std::shared_ptr<const EcapiCommand> copy = command.clone();
  globalQueue(DispatchQos::userInitiated).async([copy, refused = std::move(refused)] {
    std::optional<JsonDocument> reply = copy->send();
    if (!reply || !refused) return;
    JsonObjectView object = reply->root().object();
    // A reply without a numeric error_code counts as no refusal; a refusal without a message still
    // reaches the handler, with an empty text.
    if (!jsonInt64(object.find("error_code"))) return;
    std::string text(object.find("error_message").string().value_or(""));
    MainQueue::shared().async([refused, text] { refused(text); });
  });
}
