// Stand-ins for the signalling requests the model makes until the signalling
// connection sends them. Each is weak: the connection's own definition, made
// against the same header, replaces it at link time.
#include "phone/common/evsip/controller_pbx.h"

#define QZ_STANDIN __attribute__((weak))

QZ_STANDIN uint32_t controller_pbx_next_contact_request_id() {
  static uint32_t next;
  if (++next == 0) next = 1;
  return next;
}
QZ_STANDIN bool controller_pbx_fetch_contacts(uint32_t, uint32_t, uint32_t, int32_t, int32_t, const qz_wchar *,
                                              uint32_t, uint32_t, uint32_t) {
  return false;
}
QZ_STANDIN bool controller_pbx_fetch_detailed_contact(uint32_t, uint32_t, uint32_t, uint32_t, const qz_wchar *,
                                                      uint32_t) {
  return false;
}
QZ_STANDIN bool controller_pbx_close_contact_list(uint32_t, uint32_t) { return false; }
QZ_STANDIN bool controller_pbx_open_messages(uint32_t, uint32_t, uint32_t) { return false; }
QZ_STANDIN bool controller_pbx_close_messages(uint32_t) { return false; }
QZ_STANDIN bool controller_pbx_save_settings() { return false; }
