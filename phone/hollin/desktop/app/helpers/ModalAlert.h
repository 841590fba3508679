#pragma once
// A warning alert run modally: a message, an informative text and buttons
// in the order given (a button may start hidden). The answer is 1000 plus
// the index of the clicked button, 0 when it was closed otherwise.

#include <QString>
#include <vector>

struct AlertButton {
  QString title;
  bool visible = true;
};

int runModalAlert(const QString &message, const QString &informative, const std::vector<AlertButton> &buttons);

// The alert for a command the core refused: its own text and "OK".
void runFailedCommandAlert(const QString &coreText);
