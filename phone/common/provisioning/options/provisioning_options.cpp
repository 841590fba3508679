/*
 * Registers three command-line options for provisioning and keeps their values in global string
 * pointers. Each pointer starts at its default and its address is handed to the command-line code,
 * so a reader gets the chosen value only after the arguments have been parsed.
 */
#include "phone/common/provisioning/options/provisioning_options.h"

#include "base/cmdline/cmdline.h"
#include "base/qzc/os/initdata.h"

const char *provisioning_opt_default_config_server = "config.quorvane.com";
const char *provisioning_opt_suggested_username = "";
const char *provisioning_opt_provisioning_file = "get";

QZ_INITDATA(provisioning_register_options) {
  // The variable is passed twice: by address as the option's target, and by value, while it still
  // holds its initialiser, as the default.
  cmdline_option_register("default_config_server", cmdline_string_handler, CMDLINE_REQUIRED_ARGUMENT,
                          &provisioning_opt_default_config_server,
                              "Configuration server that signs the client in and names the service",
                          provisioning_opt_default_config_server);
  cmdline_option_register("suggested_username", cmdline_string_handler, CMDLINE_REQUIRED_ARGUMENT,
                          &provisioning_opt_suggested_username, "E-mail address filled in on the sign-in page", "");
  cmdline_option_register("provisioning_file", cmdline_string_handler, CMDLINE_REQUIRED_ARGUMENT,
                          &provisioning_opt_provisioning_file,
                              "Path on the configuration server that sign-in requests are sent to",
                          provisioning_opt_provisioning_file);
}
