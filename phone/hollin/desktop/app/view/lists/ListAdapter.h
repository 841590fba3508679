#pragma once
// A list of rows for Qt's item views. A new list is matched to the old one
// by row id: rows added at the end are inserted, rows kept in place whose
// texts changed are changed, and any other change moves the views'
// selections and current rows to where their ids went (or drops them with
// their rows).

#include <QAbstractListModel>
#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

#include "phone/hollin/desktop/app/models/listviews/ListEntries.h"

class ListAdapter : public QAbstractListModel {
  Q_OBJECT

 public:
  enum Role { IdRole = Qt::UserRole + 1, SubtitleRole, DateRole, UnreadRole };
  struct Row {
    uint64_t id = 0;
    QString title, subtitle, date;
    int64_t unread = 0;
    bool operator==(const Row &) const = default;
  };

  using QAbstractListModel::QAbstractListModel;

  int rowCount(const QModelIndex &parent = QModelIndex()) const override;
  QVariant data(const QModelIndex &index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  void setRows(std::vector<Row> rows);
  // Rows whose members changed at these places: inside the list they are
  // changed rows, past its end inserted ones.
  void rowsChangedAt(const std::vector<Row> &rows, const std::vector<int> &changed);
  const std::vector<Row> &rows() const { return rows_; }
  int rowOf(uint64_t id) const;

  // A sidebar list's rows as the adapter shows them.
  static std::vector<Row> rowsOf(const std::vector<std::shared_ptr<const ListEntry>> &entries);

 private:
  std::vector<Row> rows_;
};
