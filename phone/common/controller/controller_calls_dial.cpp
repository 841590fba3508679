// Dials of every kind: straight to the service while a call is up, else
// through the one pending dial intent, whose local call waits for
// provisioning and the signalling connection.
#include <cstring>

#include "base/cmdline/cmdline.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/os/qz_printf.h"
#include "base/qzc/regex/sregex.h"
#include "base/qzc/wc/qz_wcs.h"
#include "phone/common/controller/controller_calls.h"
#include "phone/common/controller/controller_calls_internal.h"
#include "phone/common/controller/controller_connection.h"
#include "phone/common/evsip/controller_evsip.h"
#include "phone/common/evsip/controller_pbx.h"
#include "phone/common/model/model.h"
#include "phone/common/provisioning/provisioning.h"

// The "dial_uri" option, registered with the phone model's options.
extern const char *opt_dial_uri;

namespace {

// The one pending dial, shared by the functions below. A local_id of zero means nothing is
// pending, so zero-filling it is enough to clear it.
dial_intent _dial_intent;

// A dial goes straight to the service while a call is established there.
bool busy() {
  // A call in REQUESTED does not count, so a placeholder that was just sent does not turn the next
  // dial into a direct one.
  for (model_call_t *c = model_get_first_call(); c; c = model_get_next_call(c))
    if (c->local_state == CALL_LOCAL_STATE_NORMAL || c->local_state == CALL_LOCAL_STATE_ENDED_LOCAL ||
        c->local_state == CALL_LOCAL_STATE_HIDDEN)
      return true;
  return false;
}

// The call is deleted first because its id is read from the intent, which the clear then zeroes.
void drop_pending() {
  if (_dial_intent.local_id) model_delete_local_call(_dial_intent.local_id);
  calls_clear_dial_intent();
}

// The intent's local call, moved on at once when the connection is up.
error_code invent_call(uint32_t *local_id) {
  // Callers run begin_intent first; a zero id would read as no pending dial further down.
  QZ_ASSERT(_dial_intent.local_id);
  // Runs before a record is taken, so the slots of calls that ended remotely can serve this dial.
  controller_calls_cleanup_ended();
  // The service has not given this call an id yet, so it carries 4294967295 in that place.
  model_call_t *call = model_new_call(static_cast<uint32_t>(-1));
  if (!call) {
    // No intent without its call: the next connection would find none.
    calls_clear_dial_intent();
    *local_id = 0;
    return ERROR_INSUFFICIENT_RESOURCES;
  }
  // This id links the call to the intent and must be set before
  // controller_calls_process_dial_intent looks the call up by it.
  call->local_id = _dial_intent.local_id;
  bool provisioned = provisioning_cached_credentials() || controller_connection_skips_provisioning();
  // In WAITING_TO_PROVISION the call is passed over by controller_calls_process_dial_intent even
  // when the connection is up.
  controller_calls_advance_call(call, provisioned ? CALL_LOCAL_STATE_WAITING_TO_CONNECT
                                                  : CALL_LOCAL_STATE_WAITING_TO_PROVISION);
  // With the connection already up there may be no further event to wait for, so the send is tried
  // here; when it is down this does nothing.
  controller_calls_process_dial_intent();
  // Success means that the local call exists. A send that failed shows as NEVER_CONNECTED on the
  // call, not in this result.
  return ERROR_SUCCESS;
}

// A new intent of the kind for the caller to fill; its id goes out at once.
dial_intent *begin_intent(uint32_t kind, uint32_t call_type, uint32_t *local_id) {
  // There is room for one intent, so an earlier dial still waiting is deleted together with its
  // local call.
  drop_pending();
  // The same id names the model call and goes out as the last argument of the request, so an
  // answer carrying it can be matched to the call.
  _dial_intent.local_id = controller_pbx_next_contact_request_id();
  _dial_intent.kind = kind;
  _dial_intent.call_type = call_type;
  *local_id = _dial_intent.local_id;
  // Points at the shared intent. Callers fill in the rest before invent_call, since that may send
  // it at once.
  return &_dial_intent;
}

// Result of a dial made without a local call: the id is zero, and a failed request is reported
// here because no call state could show it.
error_code direct(bool sent, uint32_t *local_id) {
  *local_id = 0;
  return sent ? ERROR_SUCCESS : ERROR_NOT_CONNECTED;
}

// Turns the stored intent back into the request that its kind stands for. An unknown kind counts
// as a failed send.
bool send_intent(const dial_intent &d) {
  switch (d.kind) {
    case DIAL_INTENT_URI:
      return controller_pbx_dial_uri(d.text, d.container_key, d.call_type, d.local_id);
    case DIAL_INTENT_VVM:
      return controller_pbx_dial_vvm_pilot(d.local_id);
    case DIAL_INTENT_MEMBER:
      return controller_pbx_dial_im_member(d.conversation, d.member, d.call_type, d.local_id);
    case DIAL_INTENT_RECENT:
      return controller_pbx_dial_recent(d.recent, d.call_type, CONTROLLER_PBX_NO_LIST, d.local_id);
    case DIAL_INTENT_CONFERENCE:
      return controller_pbx_join_scheduled_conference(d.conference, d.call_type, d.local_id);
    case DIAL_INTENT_CONTACT:
      return controller_pbx_dial_contact(d.contact_type, d.contact_index, &d.number, d.call_type, d.local_id);
    default:
      return false;
  }
}

// One pattern of the URI parse: true with the groups when it matches with
// exactly two of them.
struct uri_groups {
  char first[64];
  const char *second;
};

bool match(const char *pattern, const char *uri, uri_groups *out) {
  const char *error = nullptr;
  sregex_prog *prog = sregex_compile(pattern, 0, &error);
  // The patterns are literals in this code, so one that does not compile is a programming error.
  QZ_ASSERT(prog);
  sregex_match_result m;
  bool ok = sregex_match(prog, uri, &m, 0) && m.nsub == 3 && m.sub[1].start && m.sub[2].start;
  // The program can go before the groups are read, as their pointers lead into uri.
  sregex_free(prog);
  if (!ok) return false;
  size_t n = static_cast<size_t>(m.sub[1].end - m.sub[1].start);
  // A first group of 64 characters or more counts as no match; 63 and the terminator still fit.
  if (n >= sizeof out->first) return false;
  memcpy(out->first, m.sub[1].start, n);
  out->first[n] = 0;
  // Not a copy: it runs on to the terminator of uri, so uri must outlive the groups, and a
  // pattern's second group must reach the end of the string.
  out->second = m.sub[2].start;
  return true;
}

// Formats in bytes, then widens into the intent. "%s:%s" with "sip" and "1234" gives "sip:1234".
void set_text(dial_intent *intent, uint32_t key, const char *format, const char *a, const char *b = nullptr) {
  intent->container_key = key;
  // Four bytes of room for each wide character of the target.
  char text[DIAL_INTENT_TEXT_LEN * 4];
  if (b) qz_sprintf(text, sizeof text, format, a, b);
  else qz_sprintf(text, sizeof text, format, a);
  qz_mbstowcs(intent->text, text, DIAL_INTENT_TEXT_LEN);
  // Ends the text even when the conversion filled the whole array.
  intent->text[DIAL_INTENT_TEXT_LEN - 1] = 0;
}

}  // namespace

// Callers see the live intent, not a snapshot: the next dial or clear changes what the pointer
// shows.
const dial_intent *controller_calls_dial_intent() { return &_dial_intent; }

// Leaves the local call alone; drop_pending is the one that deletes both.
void calls_clear_dial_intent() { memset(&_dial_intent, 0, sizeof _dial_intent); }

void calls_dial_option() {
  if (!cmdline_option_specified("dial_uri")) return;
  uint32_t local_id;
  if (controller_calls_dial_uri(opt_dial_uri, 0, &local_id) != ERROR_SUCCESS)
    QZ_WARN(DEBUG_PHONE, "Failed to parse dial_uri option: \"%s\"", opt_dial_uri);
}

// The patterns run from the narrowest to the widest and the first hit wins. The intent is written
// on success alone, and then just its key and text.
error_code controller_calls_parse_quorvane_uri(const char *uri, dial_intent *intent) {
  uri_groups g;
  if (match("quorvane:\\/\\/([a-z0-9]+)\\/(.+)", uri, &g)) {
    if (!strcmp(g.first, "join") || !strcmp(g.first, "int")) return set_text(intent, DIAL_KEY_NUMBER, "%s", g.second), ERROR_SUCCESS;
    if (!strcmp(g.first, "call")) return set_text(intent, DIAL_KEY_URI, "%s", g.second), ERROR_SUCCESS;
    // These prefixes stay in the dialled text, while "join", "int" and "call" are cut off.
    if (!strcmp(g.first, "h323") || !strcmp(g.first, "sip") || !strcmp(g.first, "lync"))
      return set_text(intent, DIAL_KEY_URI, "%s:%s", g.first, g.second), ERROR_SUCCESS;
    QZ_WARN(DEBUG_PHONE, "unsupported dial uri prefix: %s", g.first);
  }
  if (match("(quorvane|hollin):\\/\\/([0-9]+)$", uri, &g))
    return set_text(intent, DIAL_KEY_NUMBER, "%s", g.second), ERROR_SUCCESS;
  if (match("(quorvane|hollin):\\/\\/(.+)", uri, &g)) return set_text(intent, DIAL_KEY_URI, "%s", g.second), ERROR_SUCCESS;
  QZ_WARN(DEBUG_PHONE, "Invalid quorvane URI: \"%s\"", uri);
  return ERROR_SYNTAX;
}

void controller_calls_process_dial_intent() {
  // Without a connection the intent stays as it is for a later call.
  if (!_dial_intent.local_id || !controller_evsip_is_connected()) return;
  model_call_t *call = model_find_local_call(_dial_intent.local_id);
  // Whoever deletes the local call must clear the intent too, or this assertion stops the process.
  QZ_ASSERT(call);
  // A dial that still waits for provisioning goes out once that finished.
  if (call->local_state == CALL_LOCAL_STATE_WAITING_TO_PROVISION) return;
  // The intent is passed by reference, so it is cleared after the send, and cleared whether or not
  // the send worked: there is no second try.
  bool sent = send_intent(_dial_intent);
  calls_clear_dial_intent();
  controller_calls_advance_call(call, sent ? CALL_LOCAL_STATE_REQUESTED : CALL_LOCAL_STATE_NEVER_CONNECTED);
}

error_code controller_calls_dial_uri(const char *uri, uint32_t call_type, uint32_t *local_id) {
  // Parsed into a local copy, so a malformed URI leaves a pending dial untouched. In that case
  // *local_id is not written either.
  dial_intent parsed = {};
  error_code err = controller_calls_parse_quorvane_uri(uri, &parsed);
  if (err != ERROR_SUCCESS) return err;
  if (busy()) {
    calls_clear_dial_intent();
    return direct(controller_pbx_dial_uri(parsed.text, parsed.container_key, call_type, 0), local_id);
  }
  dial_intent *d = begin_intent(DIAL_INTENT_URI, call_type, local_id);
  d->container_key = parsed.container_key;
  memcpy(d->text, parsed.text, sizeof d->text);
  return invent_call(local_id);
}

error_code controller_calls_dial_string(const qz_wchar *text, uint32_t container_key, uint32_t call_type,
                                        uint32_t *local_id) {
  // The intent's text buffer serves both paths, so a pending dial is dropped even when this one
  // goes straight out.
  dial_intent *d = begin_intent(DIAL_INTENT_URI, call_type, local_id);
  d->container_key = container_key;
  qz_swprintf(d->text, DIAL_INTENT_TEXT_LEN, "%ls", text);
  if (busy()) {
    bool sent = controller_pbx_dial_uri(d->text, container_key, call_type, 0);
    // Comes after the request, which reads d->text out of the intent.
    calls_clear_dial_intent();
    return direct(sent, local_id);
  }
  return invent_call(local_id);
}

error_code controller_calls_dial_vvm(uint32_t *local_id) {
  if (busy()) return direct(controller_pbx_dial_vvm_pilot(0), local_id);
  // This kind has no call type; send_intent passes on just the id.
  begin_intent(DIAL_INTENT_VVM, 0, local_id);
  return invent_call(local_id);
}

error_code controller_calls_dial_member(uint64_t conversation, uint32_t member, uint32_t call_type,
                                        uint32_t *local_id) {
  if (busy()) return direct(controller_pbx_dial_im_member(conversation, member, call_type, 0), local_id);
  dial_intent *d = begin_intent(DIAL_INTENT_MEMBER, call_type, local_id);
  d->conversation = conversation;
  d->member = member;
  return invent_call(local_id);
}

error_code controller_calls_dial_recent(uint32_t index, uint32_t call_type, uint32_t *local_id) {
  if (busy()) return direct(controller_pbx_dial_recent(index, call_type, CONTROLLER_PBX_NO_LIST, 0), local_id);
  // The index must be in the intent before invent_call, which may send it right away.
  begin_intent(DIAL_INTENT_RECENT, call_type, local_id)->recent = index;
  return invent_call(local_id);
}

error_code controller_calls_dial_conf_id(uint32_t conference, uint32_t call_type, uint32_t *local_id) {
  if (busy()) return direct(controller_pbx_join_scheduled_conference(conference, call_type, 0), local_id);
  begin_intent(DIAL_INTENT_CONFERENCE, call_type, local_id)->conference = conference;
  return invent_call(local_id);
}

error_code controller_calls_dial_contact(uint32_t contact_type, uint32_t index, const model_phone_number_t *number,
                                         uint32_t call_type, uint32_t *local_id) {
  if (busy()) return direct(controller_pbx_dial_contact(contact_type, index, number, call_type, 0), local_id);
  dial_intent *d = begin_intent(DIAL_INTENT_CONTACT, call_type, local_id);
  d->contact_type = contact_type;
  d->contact_index = index;
  // Copied by value because the dial may go out long after this call returned. Without a number
  // the field keeps the zeros from begin_intent.
  if (number) d->number = *number;
  return invent_call(local_id);
}
