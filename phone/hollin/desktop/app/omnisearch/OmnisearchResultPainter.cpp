/*
 * Paints each row straight from the list's results and highlighted row, not from the model's data,
 * and catches mouse events on the info button. Both paint and editorEvent place that button with
 * infoRect, so the circle on screen and the area that takes clicks are the same. One hidden
 * AvatarView is refilled for each row that has an avatar. The list must therefore ask for a
 * repaint whenever its results, highlight or pending requests change.
 */
#include "phone/hollin/desktop/app/omnisearch/OmnisearchResultPainter.h"

#include <QMouseEvent>
#include <QPainter>

#include "phone/hollin/desktop/app/helpers/IsolatedName.h"
#include "phone/hollin/desktop/app/omnisearch/OmnisearchResultsViewController.h"
#include "phone/hollin/desktop/app/view/customviews/AvatarView.h"

namespace {

// textLeft is 12 + 36 + 12 = 60 pixels from the row's left edge.
constexpr int margin = 12, textLeft = margin + OmnisearchResultPainter::avatarSize + 12, infoSize = 22;

// Measures with the painter's current font, so the font has to be set before this is called.
QString elided(const QPainter &painter, const QString &text, int width) {
  return painter.fontMetrics().elidedText(text, Qt::ElideRight, width);
}

}  // namespace

OmnisearchResultPainter::OmnisearchResultPainter(OmnisearchResultsViewController *list)
    : QStyledItemDelegate(list), list_(list), avatar_(std::make_unique<AvatarView>()) {
  avatar_->resize(avatarSize, avatarSize);
}

OmnisearchResultPainter::~OmnisearchResultPainter() = default;

QRect OmnisearchResultPainter::infoRect(const QRect &row) {
  // QRect::right() is left + width - 1, hence the + 1. In a row 300 wide and 56 high at the
  // origin, the button starts at x = 299 - 12 - 22 + 1 = 266 and y = 17, and 12 pixels stay free
  // on its right.
  return QRect(row.right() - margin - infoSize + 1, row.top() + (row.height() - infoSize) / 2, infoSize, infoSize);
}

QSize OmnisearchResultPainter::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const {
  return QSize(option.rect.width(), rowHeight);
}

void OmnisearchResultPainter::paint(QPainter *painter, const QStyleOptionViewItem &option,
                                    const QModelIndex &index) const {
  const int row = index.row();
  // The results can be replaced before the model is reloaded, so the model's row may lie beyond
  // their end.
  if (row < 0 || size_t(row) >= list_->results.size()) return;
  const QRect r = option.rect;
  painter->save();
  // The base class's paint is not called, so Qt's own selection look does not appear; the
  // highlight is the list's own row number.
  painter->fillRect(r, row == list_->highlightedRow() ? omnisearchHighlightColour() : omnisearchPlainColour());
  const QRect picture(r.left() + margin, r.top() + (r.height() - avatarSize) / 2, avatarSize, avatarSize);
  int textRight = r.right() - margin;
  QFont main = painter->font();
  main.setPixelSize(13);
  main.setBold(true);
  QFont small = painter->font();
  small.setPixelSize(12);
  OmnisearchRow shown = omnisearchRow(list_->results[row], row, list_->showInfoButtonOnResults);
  QString first, second;
  bool secondShown = false;
  if (const auto *dial = std::get_if<DialstringCell>(&shown)) {
    painter->drawPixmap(picture, AvatarView::asset(dial->avatarImage));
    first = dial->dialstringText;
    second = dial->dialstringSubText;
    secondShown = true;
  } else {
    const auto &cell = std::get<OmnisearchResultCell>(shown);
    // Avatar and presence are both set for each row, absent values included, so nothing of the row
    // painted before shows through.
    avatar_->setAvatar(cell.avatar);
    avatar_->setPresence(cell.presence);
    painter->save();
    // paintAvatar gets no position, so the origin is moved to the picture's corner; the inner save
    // and restore keep that shift away from the texts.
    painter->translate(picture.topLeft());
    avatar_->paintAvatar(*painter);
    painter->restore();
    // A person's or conversation's own name: kept from reordering the row.
    first = isolatedName(cell.mainText);
    second = cell.supplementaryText;
    secondShown = !cell.supplementaryHidden;
    if (!cell.infoHidden) {
      QRect info = infoRect(r);
      textRight = info.left() - 8;
      painter->setRenderHint(QPainter::Antialiasing);
      // Faded while the conversation behind this button is still being asked for.
      painter->setOpacity(list_->infoPending(row) ? 0.35 : 1.0);
      painter->setPen(QPen(QColor(0, 127, 199), 1.5));
      painter->setBrush(Qt::NoBrush);
      // Drawn one pixel inside the rectangle so that the 1.5 pixel pen stays within it.
      painter->drawEllipse(QRectF(info).adjusted(1, 1, -1, -1));
      QFont glyph = small;
      glyph.setBold(true);
      painter->setFont(glyph);
      painter->drawText(info, Qt::AlignCenter, QStringLiteral("i"));
      // The texts below use the same painter and would otherwise be faded too.
      painter->setOpacity(1.0);
    }
  }
  // In a row 300 wide the texts get 287 - 60 = 227 pixels, or 258 - 60 = 198 beside an info
  // button.
  const int width = textRight - (r.left() + textLeft);
  painter->setPen(QColor(0x22, 0x22, 0x22));
  painter->setFont(main);
  // With two lines, a 56 pixel row gives the first its upper 28 pixels, set at their bottom, and
  // the second starts at 30. A single line is centred in the whole height.
  QRect firstLine(r.left() + textLeft, r.top(), width, secondShown ? r.height() / 2 : r.height());
  painter->drawText(firstLine, Qt::AlignLeft | (secondShown ? Qt::AlignBottom : Qt::AlignVCenter),
                    elided(*painter, first, width));
  if (secondShown) {
    painter->setPen(QColor(0x77, 0x77, 0x77));
    painter->setFont(small);
    QRect secondLine(r.left() + textLeft, r.top() + r.height() / 2 + 2, width, r.height() / 2 - 2);
    painter->drawText(secondLine, Qt::AlignLeft | Qt::AlignTop, elided(*painter, second, width));
  }
  painter->restore();
}

bool OmnisearchResultPainter::editorEvent(QEvent *event, QAbstractItemModel *, const QStyleOptionViewItem &option,
                                          const QModelIndex &index) {
  const int row = index.row();
  // Answering false leaves the event to the view's usual handling. Dial rows are left out because
  // they have no info button.
  if (!list_->showInfoButtonOnResults || row < 0 || size_t(row) >= list_->results.size() ||
      std::holds_alternative<SearchResults::DialString>(list_->results[row]))
    return false;
  if (event->type() != QEvent::MouseButtonPress && event->type() != QEvent::MouseButtonRelease &&
      event->type() != QEvent::MouseButtonDblClick)
    return false;
  // The cast holds because the test above let through mouse event types alone.
  auto *mouse = static_cast<QMouseEvent *>(event);
  if (!infoRect(option.rect).contains(mouse->position().toPoint())) return false;
  // The press and release on the button are the button's: the row is not chosen.
  if (event->type() == QEvent::MouseButtonRelease && mouse->button() == Qt::LeftButton)
    list_->infoClickedInOmnisearch(row);
  return true;
}
