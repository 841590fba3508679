#include "base/qzc/debug/debug.h"
#include "base/qzc/ds/bytebuf.h"
#include "phone/im/im_cloud_queue.h"
#include "phone/im/im_evsip_response.h"
#include "phone/im/im_model.h"
#include "phone/im/im_state.h"

// Alone in its file: test programs that watch the messaging items replace
// just this function. Until the messaging model parses updates, only the
// answers to requests and the end of the replayed answers are read.

namespace {

constexpr uint32_t KEY_RESPONSE = 5215;
constexpr uint32_t KEY_END_OF_RESPONSES = 5220;

}  // namespace

void state_update_push_im(uint32_t key, const uint8_t *data, uint32_t length) {
  bytebuf value;
  bytebuf_init(&value, const_cast<uint8_t *>(data), length, 0);
  error_code err = ERROR_SUCCESS;
  switch (key) {
    case KEY_RESPONSE: err = im_evsip_parse_response(im_cloud_queue_get(), &value); break;
    case KEY_END_OF_RESPONSES:
      if (length < 4) {
        err = ERROR_SYNTAX;
        break;
      }
      QZ_DEBUG(DEBUG_IM, "IM_END_OF_RESPONSES %u", bytebuf_read_4(&value));
      if (im_cloud_queue *queue = im_cloud_queue_get()) im_cloud_queue_notify(queue, IM_NOTIFY_END_OF_RESPONSES);
      break;
    default: break;
  }
  if (err != ERROR_SUCCESS) QZ_WARN(DEBUG_IM, "Failed to parse EVSIP fragment (key=%d): %p{error}.", static_cast<int>(key), &err);
}
