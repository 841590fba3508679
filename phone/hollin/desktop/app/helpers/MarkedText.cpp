/*
 * Splits a text with one marked part into three formatted runs and joins runs back into plain text
 * or HTML. The caller's font and attributes make the base format; the underline or link is added
 * to a copy of it, and cut() hands out the two. The keyed entry point looks the text up first and
 * then picks the linked or the underlined form.
 */
#include "phone/hollin/desktop/app/helpers/MarkedText.h"

#include <QGuiApplication>

#include "phone/hollin/desktop/app/helpers/Colours.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"

namespace {

// Cuts at the first opener and the first closer; a missing opener counts as
// one at the start, a missing closer as one at the end.
MarkedText cut(const QString &text, const QTextCharFormat &base, const QTextCharFormat &marked) {
  static const QString opener = QStringLiteral("<u>"), closer = QStringLiteral("</u>");
  qsizetype open = text.indexOf(opener);
  qsizetype markStart = open < 0 ? 0 : open + opener.size();
  qsizetype before = open < 0 ? 0 : open;
  qsizetype close = text.indexOf(closer);
  qsizetype markEnd = close < 0 ? text.size() : close;
  qsizetype afterStart = close < 0 ? text.size() : close + closer.size();
  // Keeps the length passed to mid() from going negative, which would take the whole rest of the
  // text.
  if (markEnd < markStart) markEnd = markStart;  // a closer before the opener marks nothing
  if (afterStart < markEnd) afterStart = markEnd;
  return MarkedText{{{text.left(before), base},
                     {text.mid(markStart, markEnd - markStart), marked},
                     {text.mid(afterStart), base}}};
}

QTextCharFormat baseFormat(const QFont &font, const QTextCharFormat &attributes) {
  QTextCharFormat base = attributes;
  // Set after the attributes are copied, so this font wins over one they carry.
  base.setFont(font);
  return base;
}

}  // namespace

QString MarkedText::plainText() const {
  QString out;
  for (const Run &r : runs) out += r.text;
  return out;
}

QString MarkedText::html() const {
  QString out;
  for (const Run &r : runs) {
    if (r.text.isEmpty()) continue;
    // Escaping comes before the tags are wrapped around the piece; done later it would escape the
    // tags too.
    QString piece = r.text.toHtmlEscaped();
    if (r.format.fontUnderline()) piece = "<u>" + piece + "</u>";
    if (r.format.hasProperty(QTextFormat::ForegroundBrush)) {
      piece = "<span style=\"color:" + r.format.foreground().color().name() + "\">" + piece + "</span>";
    }
    // The target is escaped as well, since a quote in it would end the attribute.
    if (r.format.isAnchor()) piece = "<a href=\"" + r.format.anchorHref().toHtmlEscaped() + "\">" + piece + "</a>";
    out += piece;
  }
  return out;
}

MarkedText underlinedAttributedString(const QString &text, const QFont &font, const QTextCharFormat &attributes) {
  QTextCharFormat base = baseFormat(font, attributes);
  QTextCharFormat marked = base;
  marked.setFontUnderline(true);
  marked.setForeground(Colours::accentBlue());
  return cut(text, base, marked);
}

MarkedText linkedAttributedString(const QString &text, const QString &link, const QFont &font,
                                  const QTextCharFormat &attributes) {
  QTextCharFormat base = baseFormat(font, attributes);
  QTextCharFormat marked = base;
  marked.setAnchor(true);
  marked.setAnchorHref(link);
  return cut(text, base, marked);
}

MarkedText attributedString(const QString &key, const std::optional<QString> &link, const std::optional<QFont> &font,
                            const QTextCharFormat &attributes) {
  QFont chosen = font.value_or([] {
    QFont f = QGuiApplication::font();
    f.setPointSize(12);
    return f;
  }());
  QString text = l10n::localized(key);
  // A link that is present but empty still takes this branch.
  if (link) return linkedAttributedString(text, *link, chosen, attributes);
  return underlinedAttributedString(text, chosen, attributes);
}
