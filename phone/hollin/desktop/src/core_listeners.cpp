// Loop messages that belong to no controller.
#include "base/qzc/debug/debug.h"
#include "phone/common/evsip/controller_pbx.h"
#include "phone/common/model/model.h"
#include "phone/common/ploop/ploop.h"
#include "phone/common/provisioning/provisioning.h"
#include "phone/hollin/desktop/src/hollin.h"
#include "phone/media/phone_media.h"

// Turns loop messages into direct calls on media, provisioning and shutdown code.
// register_listeners binds eight ids to this callback and the token id to apns_token_msgcb, so
// this switch and that list must change together: an id registered here without a case ends in the
// assertion.
void generic_msgcb(qzloop_message *m, void *) {
  switch (m->id) {
    case PMSG_VIDEO_DEVICES_CHANGED:
      phone_media_device_change_video();
      break;
    case PMSG_AUDIO_DEVICES_CHANGED:
      phone_media_device_change_audio();
      break;
    case PMSG_AUDIO_INIT:
      phone_media_play_dtmf(17);
      break;
    case PMSG_SIGN_OUT:
      provisioning_sign_out();
      break;
    case PMSG_SHUTDOWN:
      // Only sets a flag: the next main_loop step sees it, stores pending changes and finishes the
      // loop.
      core_request_finish();
      break;
    // Nothing to do, but the id is registered, so without this case it would reach the assertion.
    case PMSG_URL_RECEIVED:
      break;
    case PMSG_FORCE_AUDIO_IO_OPEN:
      phone_media_force_audio_io_open(m->word1 != 0);
      break;
    case PMSG_SET_MIC_GAIN:
      audio_set_microphone_gain(static_cast<int>(m->word1));
      break;
    default:
      QZ_ASSERT(0);
  }
}

// word1 carries the token's address and word2 goes with it as the length; both receivers get the
// same pointer.
void apns_token_msgcb(qzloop_message *m, void *) {
  auto *token = reinterpret_cast<const uint8_t *>(m->word1);
  controller_pbx_send_apns_token(token, m->word2);
  model_set_apns_token(token, m->word2);
}

void register_listeners() {
  ploop_message_listen_simple(PMSG_APNS_TOKEN, apns_token_msgcb, nullptr);
  for (uint32_t id : {PMSG_VIDEO_DEVICES_CHANGED, PMSG_AUDIO_DEVICES_CHANGED, PMSG_AUDIO_INIT,
                      PMSG_FORCE_AUDIO_IO_OPEN, PMSG_SET_MIC_GAIN, PMSG_SHUTDOWN, PMSG_SIGN_OUT, PMSG_URL_RECEIVED})
    ploop_message_listen_simple(id, generic_msgcb, nullptr);
}
