// Platform set-up hooks: the desktop has nothing to set up here.
#include "phone/dictionary/dictionary.h"
#include "phone/hollin/desktop/src/hollin.h"

void setup_early_init() {}
void setup_set_locale() {}
void setup_input_init() {}
void setup_window_restore() {}
void setup_swap_buffers() {}
void setup_show_error_dialog(const qz_wchar *) {}
// Leaves the dictionary at its current setting.
int setup_get_default_locale() { return DICTIONARY_LANGUAGE_NONE; }
