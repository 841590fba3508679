/*
 * Serves a flat list of rows to Qt's views and chooses how to announce each new list. setRows()
 * compares ids place by place: if the old ids all stay put, it hands the differing places to
 * rowsChangedAt(), else it replaces the rows inside a layout change. rowsOf() turns sidebar
 * entries into such rows beforehand.
 */
#include "phone/hollin/desktop/app/view/lists/ListAdapter.h"

#include <unordered_map>

#include "phone/hollin/desktop/app/helpers/IsolatedName.h"

int ListAdapter::rowCount(const QModelIndex &parent) const {
  // A flat list: only the invisible root has rows, so a valid parent has none.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant ListAdapter::data(const QModelIndex &index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return QVariant();
  const Row &r = rows_[static_cast<size_t>(index.row())];
  switch (role) {
    case Qt::DisplayRole: return r.title;
    case Qt::ToolTipRole:
    case SubtitleRole: return r.subtitle;
    case IdRole: return QVariant::fromValue<qulonglong>(r.id);
    case DateRole: return r.date;
    case UnreadRole: return QVariant::fromValue<qlonglong>(r.unread);
    default: return QVariant();
  }
}

QHash<int, QByteArray> ListAdapter::roleNames() const {
  QHash<int, QByteArray> names = QAbstractListModel::roleNames();
  names[IdRole] = "id";
  names[SubtitleRole] = "subtitle";
  names[DateRole] = "date";
  names[UnreadRole] = "unread";
  return names;
}

int ListAdapter::rowOf(uint64_t id) const {
  for (size_t i = 0; i < rows_.size(); i++)
    if (rows_[i].id == id) return static_cast<int>(i);
  return -1;
}

void ListAdapter::setRows(std::vector<Row> rows) {
  const size_t kept = std::min(rows_.size(), rows.size());
  // A shorter list can't pass, even if its ids match; an empty old list passes at once, and the
  // new rows are then all inserted.
  bool samePlaces = rows.size() >= rows_.size();
  for (size_t i = 0; samePlaces && i < kept; i++) samePlaces = rows_[i].id == rows[i].id;
  if (samePlaces) {
    // The common case: the same rows, some with new texts, a page more.
    std::vector<int> changed;
    for (size_t i = 0; i < rows.size(); i++)
      if (i >= rows_.size() || !(rows_[i] == rows[i])) changed.push_back(static_cast<int>(i));
    // With 3 old rows and 5 new ones of which row 1 differs, changed is {1, 3, 4}.
    rowsChangedAt(rows, changed);
    return;
  }
  emit layoutAboutToBeChanged();
  std::unordered_map<uint64_t, int> newPlace;
  // emplace() keeps the first place if an id occurs twice.
  for (size_t i = 0; i < rows.size(); i++) newPlace.emplace(rows[i].id, static_cast<int>(i));
  const QModelIndexList before = persistentIndexList();
  QModelIndexList after;
  for (const QModelIndex &old : before) {
    // The old rows are still in rows_ here, so an old index can be turned into its id; moving the
    // new rows in first would give the wrong ids.
    auto it = newPlace.find(rows_[static_cast<size_t>(old.row())].id);
    after.push_back(it == newPlace.end() ? QModelIndex() : index(it->second, old.column()));
  }
  rows_ = std::move(rows);
  changePersistentIndexList(before, after);
  emit layoutChanged();
}

void ListAdapter::rowsChangedAt(const std::vector<Row> &rows, const std::vector<int> &changed) {
  const int oldCount = rowCount();
  const int newCount = static_cast<int>(rows.size());
  for (int i : changed)
    if (i < oldCount && i < newCount) {
      rows_[static_cast<size_t>(i)] = rows[static_cast<size_t>(i)];
      emit dataChanged(index(i), index(i));
    }
  // The tail is found from the two sizes alone, so it is inserted whole whether or not changed
  // names its places.
  if (newCount > oldCount) {
    beginInsertRows(QModelIndex(), oldCount, newCount - 1);
    rows_.insert(rows_.end(), rows.begin() + oldCount, rows.end());
    endInsertRows();
  }
}

std::vector<ListAdapter::Row> ListAdapter::rowsOf(const std::vector<std::shared_ptr<const ListEntry>> &entries) {
  std::vector<Row> rows;
  rows.reserve(entries.size());
  for (const auto &e : entries) {
    // An entry of neither type below keeps its id with empty texts, so places still match the
    // entries.
    Row r;
    r.id = e->id();
    if (const auto *chat = dynamic_cast<const ChatListEntry *>(e.get())) {
      // Read out as drawn: a title set apart from the row's other texts.
      r.title = isolatedName(QString::fromStdString(chat->title));
      r.subtitle = chat->preview;
      r.date = chat->timestamp;
      r.unread = chat->unreadMessages;
    } else if (const auto *call = dynamic_cast<const CallListEntry *>(e.get())) {
      r.title = QString::fromStdString(call->display_name);
      r.subtitle = call->duration;
      r.date = call->date + QLatin1Char(' ') + call->timestamp;
    }
    rows.push_back(std::move(r));
  }
  return rows;
}
