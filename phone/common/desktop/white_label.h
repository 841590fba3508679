#pragma once
// The white-label record of a branded build; the desktop keeps none.

bool white_label_load(void *record);
int white_label_save(const char *text);
