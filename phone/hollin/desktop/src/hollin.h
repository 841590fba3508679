#pragma once
// The core process: its entry, start-up, step and the options of the shell.

#include "base/qzc/wc/qz_wchar.h"
#include "base/qzloop/qzloop_message.h"

// Options of the shell (defaults when not given).
extern bool opt_skip_upgrade;
extern bool opt_force_upgrade;
extern bool opt_imitate_current;
extern const char *opt_http_ip;
extern const char *opt_pbx_ip;
extern const char *opt_bind_ip;
extern const char *opt_portal_url;
extern bool opt_show_debug_info;
extern const char *opt_debug;
extern const char *opt_remote_debug;
extern bool opt_enable_vm_audio;
extern bool opt_blue_screen;
extern const char *opt_stbc_ip;
extern bool opt_version;
extern bool opt_log_to_stderr;
extern bool opt_developer;

int phone_main(int argc, char **argv);
int pre_window_setup(int argc, char **argv);
bool setup_create_window(int width, int height, void (*close_callback)());
int post_window_setup();
int main_loop();
int main_draw();
void close_callback();
void ocr_callback();
int do_cleanup();

// The step's view of a stop request: a signal, the window or message 38.
void core_request_finish();

// Loop-message listeners that belong to no controller.
void generic_msgcb(qzloop_message *message, void *arg);
void apns_token_msgcb(qzloop_message *message, void *arg);
void register_listeners();

// Platform set-up hooks; none has an effect on the desktop.
void setup_early_init();
void setup_set_locale();
void setup_input_init();
void setup_window_restore();
void setup_swap_buffers();
void setup_show_error_dialog(const qz_wchar *text);
int setup_get_default_locale();

// The on-screen interface of the service's own devices.
bool ui_framework_create();
int ui_framework_get_width();
int ui_framework_get_height();
bool ui_create();
void ui_poll();
bool ui_render();
