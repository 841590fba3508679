#include <cstdio>

#include "phone/common/desktop/white_label.h"

namespace {
char identifier[256] = "default";
}

void white_label_set_identifier(const char *text) { snprintf(identifier, sizeof identifier, "%s", text ? text : ""); }

const char *white_label_get_identifier() { return identifier; }
