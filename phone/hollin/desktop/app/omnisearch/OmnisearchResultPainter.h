#pragma once
// Draws the rows of the results list from what each row shows: the
// background (highlighted or white), the avatar or the dial picture, the
// texts as plain text, and the info button; and hears clicks on that
// button before the list would take them for a choice.

#include <QStyledItemDelegate>
#include <memory>

class AvatarView;
class OmnisearchResultsViewController;

class OmnisearchResultPainter : public QStyledItemDelegate {
 public:
  explicit OmnisearchResultPainter(OmnisearchResultsViewController *list);
  ~OmnisearchResultPainter() override;

  static constexpr int rowHeight = 56;
  static constexpr int avatarSize = 36;
  // Where a row's info button lies.
  static QRect infoRect(const QRect &row);

  void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
  QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

 protected:
  bool editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
                   const QModelIndex &index) override;

 private:
  OmnisearchResultsViewController *list_;
  // Draws each row's avatar in turn; never shown itself.
  std::unique_ptr<AvatarView> avatar_;
};
