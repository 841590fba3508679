#pragma once
// How long a meeting title may be: a loaded meeting can be saved with three
// characters or more, a title being typed with two; typing stops at 256
// characters as the user sees them.

#include <QString>

namespace TitleRules {
constexpr int longest = 256;
bool savableOnLoad(const QString &title);
// The characters as the user sees them (grapheme clusters).
int visibleLength(const QString &title);
struct Typed {
  QString text;  // cut to the longest title
  bool savable;
};
Typed typed(const QString &title);
}  // namespace TitleRules
