// The link-time wraps of the controller tests: requests to the service, the
// connection state, state pushes and the sign-in credentials.
#include <cstdint>
#include <string>

#include "base/qzc/wc/qz_wcs.h"
#include "phone/common/model/model_contacts.h"
#include "tests/support/controller_calls_test_support.h"

using namespace controller_test;

namespace {

std::string text(const qz_wchar *w) {
  char out[1024];
  qz_wcstombs(out, w, sizeof out);
  return out;
}

// Records the request before giving the result, so tests can count failed sends too.
bool sent(const std::string &e) {
  events.push_back(e);
  return sends_succeed;
}

// Takes 64 bits so that conversation ids are printed whole.
std::string n(uint64_t v) { return std::to_string(v); }

}  // namespace

extern "C" {
// The linker's wrap option sends calls of a function to the symbol with __wrap_ in front. extern
// "C" keeps that name as written, and the rest of it is the C++ mangled name, which encodes the
// parameter types. A changed signature therefore needs a new name here.
bool __wrap__Z23controller_pbx_dial_uriPKjjjj(const qz_wchar *uri, uint32_t key, uint32_t type, uint32_t id) {
  return sent("dial_uri " + n(key) + " " + text(uri) + " " + n(type) + " " + n(id));
}
bool __wrap__Z29controller_pbx_dial_vvm_pilotj(uint32_t id) { return sent("dial_vvm " + n(id)); }
// The m in the name is the 64-bit conversation and each j a 32-bit number.
bool __wrap__Z29controller_pbx_dial_im_membermjjj(uint64_t conversation, uint32_t member, uint32_t type, uint32_t id) {
  return sent("dial_member " + n(conversation) + " " + n(member) + " " + n(type) + " " + n(id));
}
bool __wrap__Z26controller_pbx_dial_recentjjjj(uint32_t index, uint32_t type, uint32_t list, uint32_t id) {
  return sent("dial_recent " + n(index) + " " + n(type) + " " + n(list) + " " + n(id));
}
bool __wrap__Z40controller_pbx_join_scheduled_conferencejjj(uint32_t conference, uint32_t type, uint32_t id) {
  return sent("join " + n(conference) + " " + n(type) + " " + n(id));
}
bool __wrap__Z27controller_pbx_dial_contactjjPK20model_phone_number_tjj(uint32_t contact_type, uint32_t index,
                                                                        const model_phone_number_t *number,
                                                                        uint32_t type, uint32_t id) {
  // A null number is written as "-", so it can be told from an empty one.
  return sent("dial_contact " + n(contact_type) + " " + n(index) + " " + (number ? text(number->number) : "-") + " " +
              n(type) + " " + n(id));
}
bool __wrap__Z23controller_pbx_end_callj(uint32_t call) { return sent("end " + n(call)); }
bool __wrap__Z26controller_pbx_reject_callj(uint32_t call) { return sent("reject " + n(call)); }
bool __wrap__Z26controller_pbx_ignore_callj(uint32_t call) { return sent("ignore " + n(call)); }
bool __wrap__Z27controller_pbx_invite_guestPKjj(const qz_wchar *email, uint32_t reason) {
  return sent("invite " + text(email) + " " + n(reason));
}
// Reads the flag live, so a test must set it before the controller asks.
bool __wrap__Z29controller_evsip_is_connectedv() { return connected; }
void __wrap__Z25state_update_push_by_typei(int type) { events.push_back("push " + std::to_string(type)); }
bool __wrap__Z31provisioning_cached_credentialsv() { return cached_credentials; }
// Leaves an event in the same list as the requests, which lets tests check the order between them.
void __wrap__Z23controller_media_updatev() { events.push_back("media"); }
}
