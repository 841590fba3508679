/*
 * Declares the three option strings that provisioning_options.cpp defines and registers.
 */
#pragma once
// Provisioning's command-line options.

extern const char *provisioning_opt_default_config_server;
extern const char *provisioning_opt_suggested_username;
extern const char *provisioning_opt_provisioning_file;
