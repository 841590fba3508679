// The RTCP figures as the local API's state parts show them.
#include "phone/media/components/rtcp/rtcp_component.h"
#include "base/qzc/debug/error.h"
#include "phone/media/media_state.h"

int rtcp_get_stats(uint32_t stream, rtcp_stats *out) {
  *out = {};
  static rtcp_stats_t s;  // main thread only; it holds two stream records
  if (!rtcp_might_have_stats(stream) || !rtcp_get_stats(stream, &s)) return ERROR_NOT_FOUND;
  if (s.rx_valid) {
    out->receive.jitter = s.rx_jitter_ms;
    out->receive.cumulative_loss = s.rx_cumulative_lost < 0 ? 0 : static_cast<uint32_t>(s.rx_cumulative_lost);
    out->receive.current_loss = s.rx_fraction_lost;
    out->receive.bytes = s.rx_octets;
  }
  if (s.tx_valid) {
    out->send.bytes = s.tx_octets;
    if (s.remote_valid) {
      out->send.jitter = s.remote_jitter_ms;
      out->send.cumulative_loss = s.remote_cumulative_lost < 0 ? 0 : static_cast<uint32_t>(s.remote_cumulative_lost);
      out->send.current_loss = s.remote_fraction_lost;
    }
  }
  return ERROR_SUCCESS;
}
