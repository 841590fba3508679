// Options of the phone model: the identity and the SUID can be given on the
// command line.
#include "base/cmdline/cmdline.h"
#include "base/qzc/os/initdata.h"
#include "phone/common/model/model_internal.h"

const char *opt_mac_address = "";
const char *opt_serial_number = "";
const char *opt_suid = "";
const char *opt_dial_uri = "";

QZ_INITDATA(model_register_options) {
  cmdline_option_register("mac_address", cmdline_string_handler, CMDLINE_REQUIRED_ARGUMENT, &opt_mac_address,
                          "MAC address this client reports to the service (default: the machine's)", "");
  cmdline_option_register("serial_number", cmdline_string_handler, CMDLINE_REQUIRED_ARGUMENT, &opt_serial_number,
                          "Serial number this client reports to the service", "");
  cmdline_option_register("suid", cmdline_string_handler, CMDLINE_REQUIRED_ARGUMENT, &opt_suid,
                          "Device identifier this client reports to the service, instead of its own", "");
  // Read by the calls controller.
  cmdline_option_register("dial_uri", cmdline_string_handler, CMDLINE_REQUIRED_ARGUMENT, &opt_dial_uri,
                          "Number or address to call as soon as the client has started", "");
}
