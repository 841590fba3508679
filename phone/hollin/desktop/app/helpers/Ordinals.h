#pragma once
// Ordinal numbers in the user's current locale ("31st", "31."), from ICU's
// rule-based ordinal format; Qt has none.

#include <QString>
#include <cstdint>
#include <optional>

// Absent when the locale has no ordinal rules for the number.
std::optional<QString> ordinalText(int64_t number);
