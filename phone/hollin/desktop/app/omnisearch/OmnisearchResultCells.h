#pragma once
// What one row of the results list shows, worked out from its result: the
// painter draws it and tests read it. Directory entries, conversations and
// the kinds the list does not handle share one look; dial strings have
// their own.

#include <QColor>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "phone/hollin/desktop/app/replies/SearchResults.h"

struct OmnisearchResultCell {
  QString mainText;
  QString supplementaryText;
  bool supplementaryHidden = true;
  std::optional<uint32_t> presence;
  bool infoHidden = true;
  int index = 0;  // the row it shows
  std::shared_ptr<Avatar> avatar;
};

struct DialstringCell {
  QString dialstringText;
  QString dialstringSubText;
  QString avatarImage;  // the asset's name
};

using OmnisearchRow = std::variant<OmnisearchResultCell, DialstringCell>;

OmnisearchRow omnisearchRow(const SearchResults::Result &result, int row, bool showInfoButton);
// A number of the telephone network takes a voice call; any other address a video call.
bool dialsByVoice(const SearchResults::DialString &dial);

// The highlighted row's background, and every other row's.
const QColor &omnisearchHighlightColour();
const QColor &omnisearchPlainColour();

// The entity type of a dial hint to a telephone number (CONTACT_ENTITY_TYPE).
constexpr uint32_t CONTACT_ENTITY_TYPE_DIALHINT_PSTN = 7;
