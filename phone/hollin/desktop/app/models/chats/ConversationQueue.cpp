#include "phone/hollin/desktop/app/models/chats/ConversationQueue.h"

SerialQueue &conversationQueue() {
  // Never destroyed: work may still be queued while the process ends.
  static SerialQueue *queue = new SerialQueue("conversations");
  return *queue;
}
