#include "phone/hollin/desktop/app/helpers/TextBoundingSize.h"

#include <QAbstractTextDocumentLayout>
#include <QTextDocument>
#include <QTextEdit>

double textBoundingSize(const QTextEdit &view, double width, double minimum) {
  // A document of its own: the view's document carries the view's margins
  // and frame settings, which the measurement leaves out.
  QTextDocument document;
  document.setDefaultFont(view.font());
  document.setDefaultTextOption(view.document()->defaultTextOption());
  document.setDocumentMargin(0);
  document.setPlainText(view.toPlainText());
  document.setTextWidth(width);
  double height = document.documentLayout()->documentSize().height();
  return height > minimum ? height : minimum;
}
