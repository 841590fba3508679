#pragma once
// The one line under a conversation's title in the lists and the search
// results: its last message's text, a short line for an attachment, or the
// short form of an event, with the sender's first name in groups. Pure
// functions: any thread.

#include <QString>

#include "phone/hollin/desktop/app/replies/SearchResults.h"

namespace MessagePreview {
// The empty text when the conversation has no last message.
QString render(const SearchResults::Conversation &conversation);
// Line feeds become spaces; the ends are trimmed; other line breaks go.
QString cleanedText(const QString &text);
}  // namespace MessagePreview
