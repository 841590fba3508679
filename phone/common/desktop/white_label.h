#pragma once
// The white-label record of a branded build; the desktop keeps none.

bool white_label_load(void *record);
int white_label_save(const char *text);

// The brand's identifier, "default" until set; cut to 255 bytes.
void white_label_set_identifier(const char *text);
const char *white_label_get_identifier();
