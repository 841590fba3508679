// Stand-in until the device and network reports are built: weak, so the
// request's own definition replaces it at link time.
#include "base/qzc/debug/debug.h"
#include "phone/common/evsip/evsip_items.h"

__attribute__((weak)) bool controller_pbx_report_media_tunnel_state(uint32_t index, uint32_t seq, uint32_t state,
                                                                    const qz_wchar *) {
  QZ_DEBUG(DEBUG_EVSIP, "controller_pbx_report_media_tunnel_state(%u, %u, %u)", index, seq, state);
  return false;
}
