/*
 * Turns a search result into the texts, picture name and flags of one row, without drawing
 * anything. omnisearchRow picks the cell type from the result's kind and leaves a conversation's
 * second line to conversationSecondLine. The painter and the list both build their rows through
 * it, so what is drawn and what the list's model holds agree.
 */
#include "phone/hollin/desktop/app/omnisearch/OmnisearchResultCells.h"

#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/models/listviews/ListEntries.h"

namespace {

constexpr uint32_t conversationDuologue = 0, conversationGroup = 1;
// The same bit in two different words: memberActive is tested in memberFlags, conversationPublic
// in flags. With memberFlags 5, 5 & 4 is 4 and the user counts as a member.
constexpr uint32_t memberActive = 4, conversationPublic = 4;

QString text(const std::string &s) { return QString::fromStdString(s); }

// The second line of a conversation, by its type and the user's membership.
void conversationSecondLine(const SearchResults::Conversation &c, OmnisearchResultCell &cell) {
  // A group with memberFlags 0, flags 4 and a description shows the description; without one it
  // shows the not-a-member text. A type that is neither group nor duologue leaves the second line
  // hidden.
  if (c.type == conversationGroup) {
    cell.supplementaryHidden = false;
    if (c.memberFlags & memberActive)
      cell.supplementaryText = previewText(c);
    else if ((c.flags & conversationPublic) && c.description && !c.description->empty())
      cell.supplementaryText = text(*c.description);
    else
      cell.supplementaryText = l10n::localized(QStringLiteral("messages_notMember_preview"));
  } else if (c.type == conversationDuologue) {
    cell.supplementaryHidden = false;
    cell.supplementaryText = previewText(c);
  }
}

}  // namespace

bool dialsByVoice(const SearchResults::DialString &dial) {
  // A dial string without an avatar counts as a video call.
  return dial.avatar && dial.avatar->type() == CONTACT_ENTITY_TYPE_DIALHINT_PSTN;
}

OmnisearchRow omnisearchRow(const SearchResults::Result &result, int row, bool showInfoButton) {
  if (const auto *d = std::get_if<SearchResults::DialString>(&result)) {
    DialstringCell cell;
    cell.dialstringText =
        l10n::format(l10n::localized(QStringLiteral("searchResults_dial_text")), {text(d->number.displayNumber)});
    const bool voice = dialsByVoice(*d);
    cell.dialstringSubText = l10n::localized(voice ? QStringLiteral("searchResults_dial_voice")
                                                   : QStringLiteral("searchResults_dial_video"));
    cell.avatarImage = voice ? QStringLiteral("searchResult_voiceCall") : QStringLiteral("searchResult_videoCall");
    return cell;
  }
  OmnisearchResultCell cell;
  uint32_t kind = resultType(result);
  // An entry of another type falls through with empty texts, yet still gets its index, avatar and
  // info flag below.
  if (const auto *g = std::get_if<SearchResults::Global>(&result); g && kind == CONTACT_TYPE_GLOBAL) {
    cell.mainText = text(g->displayName);
    cell.presence = g->imPresence;
    if (g->email) {
      cell.supplementaryText = text(*g->email);
      cell.supplementaryHidden = false;
    }
  } else if (const auto *c = std::get_if<SearchResults::Conversation>(&result)) {
    cell.mainText = text(c->title);
    cell.presence = c->imPresence;
    conversationSecondLine(*c, cell);
  }
  cell.infoHidden = !showInfoButton;
  cell.index = row;
  cell.avatar = resultAvatar(result);
  return cell;
}

const QColor &omnisearchHighlightColour() {
  // fromRgbF takes channels from 0 to 1, hence the division by 255; 0.8 is 204 of 255.
  static const QColor colour = QColor::fromRgbF(0.8f, 229 / 255.f, 244 / 255.f, 1.0f);
  return colour;
}

const QColor &omnisearchPlainColour() {
  static const QColor colour(Qt::white);
  return colour;
}
