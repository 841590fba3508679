#pragma once
// The service's locale number for a locale text such as "fr_CA".

#include <cstdint>

int32_t action_locale_number(const char *locale);
