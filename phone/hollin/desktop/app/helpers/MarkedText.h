#pragma once
// Texts in which one part, between "<u>" and "</u>", is a link or is
// underlined. The result is three runs with their character formats; its
// HTML form is built from escaped pieces, so table and peer text never
// becomes markup.

#include <QFont>
#include <QString>
#include <QTextCharFormat>
#include <optional>
#include <vector>

struct MarkedText {
  struct Run {
    QString text;
    QTextCharFormat format;
  };
  std::vector<Run> runs;  // before, marked, after (empty runs included)

  QString plainText() const;
  // Rich text for labels: each run escaped and wrapped in its format.
  QString html() const;
};

// Marked part in blue (0, 127, 199), underlined.
MarkedText underlinedAttributedString(const QString &text, const QFont &font, const QTextCharFormat &attributes);
MarkedText linkedAttributedString(const QString &text, const QString &link, const QFont &font,
                                  const QTextCharFormat &attributes);
// The key's text: linked when a link is given, else underlined; without a
// font, the application font at 12 points.
MarkedText attributedString(const QString &key, const std::optional<QString> &link, const std::optional<QFont> &font,
                            const QTextCharFormat &attributes);
