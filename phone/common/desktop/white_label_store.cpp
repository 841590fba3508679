#include "phone/common/desktop/white_label.h"

bool white_label_load(void *) { return false; }

int white_label_save(const char *) { return 0; }
