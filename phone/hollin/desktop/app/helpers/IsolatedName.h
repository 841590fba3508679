#pragma once
// File names, titles and people's names as a window or list shows them:
// without bidirectional controls, which would reorder the name
// ("\u202etxt.exe" shows as "exe.txt"), and set apart from the text around
// them by a first-strong isolate.

#include <QString>

QString withoutBidiControls(const QString &name);
// U+2068 (first strong isolate), the name without controls, U+2069.
QString isolatedName(const QString &name);
