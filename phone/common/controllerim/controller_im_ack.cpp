#include "base/qzc/os/alloc.h"
#include "phone/common/controllerim/controller_im.h"
#include "phone/common/controllerim/im_writer.h"

// Alone in its file: test programs that answer the acknowledgement
// themselves replace just this builder.

controller_message_t *controller_im_acknowledge(uint32_t request_id) {
  auto *msg = static_cast<controller_message_t *>(small_alloc(sizeof(controller_message_t)));
  if (!msg) return nullptr;
  controller_message_init(msg, EVSIP_MESSAGE_ACTION, IM_RESPONSE_ACK);
  im_writer w;
  im_writer_for_message(&w, msg);
  im_write_u32(&w, 5216, request_id);
  if (!im_writer_finish(&w, msg, IM_RESPONSE_ACK)) {
    small_free(msg);
    return nullptr;
  }
  return msg;
}
