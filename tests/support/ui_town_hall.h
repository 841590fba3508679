#pragma once
// Presses a painted button of a town hall's entry as the pointer would:
// the entries are the presenters' list's rows, then the audience's.

#include <QTest>

#include "phone/hollin/desktop/app/view/calling/TownHallList.h"

// The list showing entry `i` of the two, and its row there.
inline std::pair<TownHallList *, int> townHallRow(TownHallList *presenters, TownHallList *audience, size_t i) {
  if (i < presenters->count()) return {presenters, static_cast<int>(i)};
  return {audience, static_cast<int>(i - presenters->count())};
}

// False when the entry shows no such button.
inline bool clickTownHallButton(TownHallList *presenters, TownHallList *audience, size_t i,
                                TownHallList::Button which) {
  auto [list, row] = townHallRow(presenters, audience, i);
  const QRect at = list->buttonRect(row, which);
  if (at.isEmpty()) return false;
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at.center());
  return true;
}
