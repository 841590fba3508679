/*
 * Builds the queue on the first call; later calls return the same one.
 */
#include "phone/hollin/desktop/app/attachments/MessageSendQueue.h"

SerialQueue &messageSendQueue() {
  static SerialQueue queue("MessageSend");
  return queue;
}
