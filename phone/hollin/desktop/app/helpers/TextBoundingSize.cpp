#include "phone/hollin/desktop/app/helpers/TextBoundingSize.h"

#include <QAbstractTextDocumentLayout>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextFrame>
#include <QTextFrameFormat>

namespace {

// The view's own layout answers when it already lays the text out at this
// width: it keeps itself up to date edit by edit, where a new document
// lays out the whole text again. Only its plain margins are taken off; a
// border or padding, or another width, asks a document of its own.
bool measuresAt(const QTextDocument &document, double width, double &height) {
  const QTextFrameFormat frame = document.rootFrame()->frameFormat();
  const double margin = document.documentMargin();
  if (frame.border() != 0 || frame.padding() != 0 || frame.topMargin() != margin || frame.bottomMargin() != margin ||
      frame.leftMargin() != margin || frame.rightMargin() != margin)
    return false;
  if (document.textWidth() - 2 * margin != width) return false;
  height = document.documentLayout()->documentSize().height() - 2 * margin;
  return true;
}

}  // namespace

double textBoundingSize(const QTextEdit &view, double width, double minimum) {
  double height = 0;
  if (!measuresAt(*view.document(), width, height)) {
    QTextDocument document;
    document.setDefaultFont(view.font());
    document.setDefaultTextOption(view.document()->defaultTextOption());
    document.setDocumentMargin(0);
    document.setPlainText(view.toPlainText());
    document.setTextWidth(width);
    height = document.documentLayout()->documentSize().height();
  }
  return height > minimum ? height : minimum;
}
