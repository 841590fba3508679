// Registered from a library of their own: a registering library is linked
// whole, which the controller, in a call cycle with the phone model, cannot be.
#include "phone/common/controller/device/options/controller_device_options.h"

#include "base/cmdline/cmdline.h"
#include "base/qzc/os/initdata.h"

int32_t opt_device_type;
const char *opt_device_file = "";
int32_t opt_device_port = 80;
const char *opt_device_ip = "10.0.0.2";
bool opt_disable_device_audio;

namespace {
// Registration passes these structs by address, so they have static storage instead of living on
// the registering function's stack.
cmdline_int_storage device_type_storage = {0, 0, &opt_device_type};
// Bounds of 1 to 65535 cover the TCP port range without 0; the variable that receives the number
// comes last.
cmdline_int_storage device_port_storage = {1, 65535, &opt_device_port};
}  // namespace

// The last string of each registration repeats the initial value of its variable above, such as
// "80" for opt_device_port, so a changed default has to be edited in both places.
QZ_INITDATA(controller_device_register_options) {
  cmdline_option_register("device_type", cmdline_int_handler, CMDLINE_REQUIRED_ARGUMENT, &device_type_storage,
                          "Treat the attached video device as this type number instead of the one it reports", "0");
  cmdline_option_register("device_file", cmdline_string_handler, CMDLINE_REQUIRED_ARGUMENT, &opt_device_file,
                          "Firmware to download for the attached video device from --device-ip", "");
  cmdline_option_register("device_port", cmdline_int_handler, CMDLINE_REQUIRED_ARGUMENT, &device_port_storage,
                          "Port of --device-ip (with --device-file only)", "80");
  cmdline_option_register("device_ip", cmdline_ip_handler, CMDLINE_REQUIRED_ARGUMENT, &opt_device_ip,
                          "Address to download --device-file from", "10.0.0.2");
  // The argument is optional here, so the bare flag is accepted; the four options above need a
  // value.
  cmdline_option_register("disable_device_audio", cmdline_boolean_handler, CMDLINE_OPTIONAL_ARGUMENT,
                          &opt_disable_device_audio, "Don't use the VM/RS as the speakerphone in video calls", "false");
}
