// Stand-ins for the modules the model calls that are not built yet. Each is
// weak: the module's own definition replaces it at link time.
#include <cstdio>

#include "phone/common/buildinfo/build_info.h"
#include "phone/common/model/model_outside.h"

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
QZ_STANDIN void state_update_push_by_type(int) {}
QZ_STANDIN void tunnel_stop_media_tunnel(uint32_t) {}
QZ_STANDIN void controller_min_bw_set(uint32_t, uint32_t) {}
QZ_STANDIN bool networking_is_configured() { return false; }
QZ_STANDIN bool controller_upgrade_finished() { return false; }

// The installed build: chunk 0, this build's version as a release.
QZ_STANDIN bool firmware_get_current_chunk(uint8_t *recovery, uint32_t *chunk, uint32_t *version,
                                           uint32_t *revision, uint32_t *build_time) {
  unsigned major = 0, minor = 0, patch = 0;
  if (std::sscanf(QZ_BUILD_VERSION, "%u.%u.%u", &major, &minor, &patch) != 3) return false;
  *recovery = 0;
  *chunk = 0;
  *version = 7u << 29 | (major & 0x1F) << 23 | (minor & 0x7F) << 16 | (patch & 0xFF) << 8;
  *revision = QZ_BUILD_NUMBER;
  *build_time = 0;
  return true;
}
