/*
 * Makes a conversation's preview line by the type of its last message. Plain text is cleaned and
 * an attachment becomes a short phrase, and both then get a sender in front where one is due; all
 * else goes to the short form of InterstitialRenderer, which puts its own names in. Nothing is
 * kept between calls.
 */
#include "phone/hollin/desktop/app/chatpage/MessagePreview.h"

#include "phone/hollin/desktop/app/chatpage/InterstitialRenderer.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"

namespace {
using Preview = SearchResults::Conversation::MessagePreview;
constexpr uint32_t messageString = 0, messageAttachment = 14, conversationDuologue = 0;

// Covers the Unicode line and paragraph separators as well as the ASCII breaks.
bool isNewline(QChar c) {
  switch (c.unicode()) {
    case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x85: case 0x2028: case 0x2029:
      return true;
    default:
      return false;
  }
}

QString text(const std::string &s) { return QString::fromStdString(s); }

QString attachmentLine(const Preview &p) {
  QString key = QStringLiteral("messages_interst_attachment_file_short");
  if (p.attachmentPayload) {
    // One split at the first "/", empty pieces dropped.
    const QString mime = text(p.attachmentPayload->mimeType);
    const qsizetype slash = mime.indexOf(QLatin1Char('/'));
    const QString first = slash < 0 ? mime : mime.left(slash);
    // "image/png" gives "image"; "/png" has an empty first piece and gives "png". The whole piece
    // is compared, so "imagex/png" stays a file.
    const QString kind = !first.isEmpty() ? first : (slash < 0 ? QString() : mime.mid(slash + 1));
    if (kind == QLatin1String("image")) key = QStringLiteral("messages_interst_attachment_image_short");
  }
  QString argument;
  if (p.stringPayload) argument = MessagePreview::cleanedText(text(p.stringPayload->content));
  // The caption comes first; one that is empty after cleaning gives way to the file name.
  if (argument.isEmpty() && p.attachmentPayload) argument = text(p.attachmentPayload->fileName);
  return l10n::format(l10n::localized(key), {argument});
}
}  // namespace

QString MessagePreview::cleanedText(const QString &in) {
  QString s = in;
  // Done before trimming, so "\nHi\n" becomes " Hi " and then "Hi".
  s.replace(QLatin1Char('\n'), QLatin1Char(' '));
  s = s.trimmed();
  QString out;
  out.reserve(s.size());
  for (QChar c : s)
    if (!isNewline(c)) out.append(c);
  return out;
}

QString MessagePreview::render(const SearchResults::Conversation &conversation) {
  if (!conversation.preview) return QString();
  const Preview &p = *conversation.preview;
  // A missing type matches neither constant and so takes the event path.
  const uint32_t type = p.type.value_or(UINT32_MAX);
  if (type != messageString && type != messageAttachment) {
    std::map<int64_t, std::pair<QString, QString>> members;
    // The full name must come first in the pair, as that is the one renderShort shows.
    for (const auto &[index, m] : p.members) members[index] = {text(m.fullName), text(m.firstName)};
    return InterstitialRenderer::renderShort(p.interstitialPayload.get(), members, p.selfIndex);
  }
  QString body;
  std::optional<int64_t> sender;
  if (type == messageString) {
    // The core always sends a text message's text; without it the body is empty.
    if (p.stringPayload) {
      body = cleanedText(text(p.stringPayload->content));
      sender = p.stringPayload->member;
    }
  } else {
    body = attachmentLine(p);
    if (p.stringPayload) sender = p.stringPayload->member;
  }
  // No sender, or one who is not among the members, ends up as "You". This is tested before the
  // conversation's type, so "You: " appears in a duologue too.
  const auto known = sender ? p.members.find(*sender) : p.members.end();
  if (known == p.members.end())
    return l10n::format(l10n::localized(QStringLiteral("messages_sent_preview_you")), {body});
  if (conversation.type == conversationDuologue) return body;
  return l10n::format(l10n::localized(QStringLiteral("messages_sent_preview")), {text(known->second.firstName), body});
}
