// The option that bounds the RTP packets of the video packetisers.
#include "base/cmdline/cmdline.h"
#include "base/qzc/os/initdata.h"
#include "base/rtp/rtp.h"

int32_t opt_rtp_mtu = 1308;

namespace {
// Below 64 the packetisers would have no room for a payload behind their
// headers; above 65507 no UDP datagram carries the packet.
cmdline_int_storage rtp_mtu_storage = {64, 65507, &opt_rtp_mtu};
}

QZ_INITDATA(rtp_register_options) {
  cmdline_option_register("rtp_mtu", cmdline_int_handler, CMDLINE_REQUIRED_ARGUMENT, &rtp_mtu_storage,
                          "Largest media packet sent in calls, in bytes with its RTP header; video pictures are split "
                          "to fit.",
                          "1308");
}
