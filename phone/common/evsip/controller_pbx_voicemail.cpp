// The voicemail session: an EVSIP tunnel whose requests travel as TUNNELED
// messages naming the request by its ACTION id.
#include "phone/common/evsip/controller_pbx.h"
#include "phone/common/evsip/controller_pbx_request.h"

namespace {

constexpr uint32_t KEY_EVSIP_TUNNEL_ID = 3329;
constexpr uint32_t KEY_TUNNEL_KIND = 3330;
constexpr uint32_t KEY_TUNNELED_ACTION = 3584;
constexpr uint32_t KEY_VVM_FIRST = 2563;
constexpr uint32_t KEY_VVM_COUNT = 2564;
constexpr uint32_t KEY_VVM_MESSAGE_ID = 3969;
constexpr uint32_t VOICEMAIL_TUNNEL = 1;

// The first two travel as the action of a plain message, the other three as the value of
// KEY_TUNNELED_ACTION. The numbers match the rows of the same names in evsip_action_entries.
enum : uint32_t {
  TUNNEL_OPEN = 2304,
  TUNNEL_CLOSE = 2305,
  VVM_GET_MESSAGES = 2560,
  VVM_MARK_AS_READ = 2561,
  VVM_DELETE_MESSAGE = 2562,
};

bool tunnel_control(uint32_t action, uint32_t tunnel_id) {
  pbx_item items[] = {{KEY_TUNNEL_KIND, VOICEMAIL_TUNNEL}, {KEY_EVSIP_TUNNEL_ID, tunnel_id}};
  return pbx_send_items(action, items);
}

// In a TUNNELED message the id given to pbx_request_init is the tunnel's, not an action's, so the
// action has to travel as an item of its own.
bool tunneled_message(uint32_t tunnel_id, uint32_t vvm_action, uint32_t message) {
  pbx_request r;
  pbx_request_init(&r, EVSIP_MESSAGE_TUNNELED, tunnel_id);
  pbx_u32(&r, KEY_TUNNELED_ACTION, vvm_action);
  pbx_u32(&r, KEY_VVM_MESSAGE_ID, message);
  return pbx_send(&r);
}

}  // namespace

// Opens the tunnel before asking for messages through it, and asks for nothing if the open could
// not be sent. False can also mean that the open went out and only the query failed.
bool controller_pbx_open_messages(uint32_t tunnel_id, uint32_t start, uint32_t count) {
  if (!tunnel_control(TUNNEL_OPEN, tunnel_id)) return false;
  pbx_request r;
  pbx_request_init(&r, EVSIP_MESSAGE_TUNNELED, tunnel_id);
  pbx_u32(&r, KEY_TUNNELED_ACTION, VVM_GET_MESSAGES);
  pbx_u32(&r, KEY_VVM_FIRST, start);
  pbx_u32(&r, KEY_VVM_COUNT, count);
  return pbx_send(&r);
}

bool controller_pbx_read_message(uint32_t tunnel_id, uint32_t message) {
  return tunneled_message(tunnel_id, VVM_MARK_AS_READ, message);
}

bool controller_pbx_delete_message(uint32_t tunnel_id, uint32_t message) {
  return tunneled_message(tunnel_id, VVM_DELETE_MESSAGE, message);
}

// Takes the same tunnel_id that the open was given.
bool controller_pbx_close_messages(uint32_t tunnel_id) { return tunnel_control(TUNNEL_CLOSE, tunnel_id); }
