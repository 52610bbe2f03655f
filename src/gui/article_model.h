// A grid model over rows of the article queue that reads lazily: opening a
// query fetches only the ids in display order; a row's columns are read when
// the view first asks for them, a page at a time, and kept in a small cache.
// A queue of a million rows therefore opens at once and scrolls smoothly.
#pragma once

#include <QAbstractTableModel>
#include <QItemSelection>

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "storage/article_queries.h"

namespace kestrin::storage {
class Database;
}

namespace kestrin::gui {

class ArticleModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  // kPostTime is the queue time (posttime), kPostedTime the post time
  // (postedtime; the queue time, in grey, where none was recorded).
  enum class Field { kRowNumber, kPlan, kTitle, kLink, kPost, kChk, kErr, kAction, kPostTime, kOpenLink, kPostedTime };
  struct Column {
    Field field;
    QString title;
    bool editable = false;
  };
  static constexpr int kPageSize = 256;
  static constexpr int kMaxCachedPages = 64;

  ArticleModel(storage::Database& db, std::vector<Column> columns, QObject* parent = nullptr);

  // Opens (or reopens) the grid on the rows the filter selects; the model's
  // current sort column replaces the filter's order. False when it failed
  // (the grid is then closed).
  bool Open(const storage::ArticleFilter& filter);
  // Reads the same filter again (after marks, deletions and edits elsewhere).
  // Rows that no longer match the filter go.
  bool Reopen();
  // Reads the columns of the rows shown again but keeps the rows themselves:
  // a row marked since the grid opened stays in view, drawn with its new
  // marks, until the grid is next opened.
  void RefreshRows();
  // The rows whose columns the grid holds, a page (kPageSize rows) at a
  // time: what RefreshRows would read again.
  struct Page {
    int number = 0;
    std::vector<int64_t> ids;
    std::vector<std::optional<storage::ArticleRow>> rows;  // filled by the reader
  };
  // The held pages that cover rows first..last (the rows in view).
  std::vector<Page> HeldPages(int first, int last) const;
  // RefreshRows with the rows read elsewhere (on the window's reader, off
  // this thread): each page replaces the held one when the grid still shows
  // the same ids there, the other held pages go (read again when next
  // shown), and the grid redraws. Nothing is read here.
  void ApplyPages(std::vector<Page> pages);
  // Adds at the end the rows queued since the grid opened that the filter
  // selects apart from its processed mark, keeping the rows shown: rows that
  // several run threads queued and marked before the grid heard of them
  // still come into view. Answers how many were added.
  int TakeNewRows();
  // TakeNewRows in two halves, for a read off this thread: the query whose
  // ids it reads, and adding what that query found, unless the grid was
  // opened (or closed) again since `opening` (opening()).
  storage::ArticleFilter NewRowsQuery() const;
  int opening() const { return opening_; }
  int AddNewRows(int opening, const std::vector<int64_t>& found);
  // Takes the rows of the given ids out of the grid (rows deleted elsewhere).
  void ForgetIds(std::span<const int64_t> ids);
  // Empties the grid; a closed grid shows no rows until it is opened again.
  void Close();
  bool is_open() const { return open_; }
  const storage::ArticleFilter& filter() const { return filter_; }

  int64_t IdAt(int row) const;
  // The row's columns, read on demand; null when the row has gone.
  const storage::ArticleRow* RowAt(int row) const;
  // Ids of the rows a selection covers, from the last row to the first.
  std::vector<int64_t> IdsIn(const QItemSelection& selection) const;
  // Ids of the first `count` rows whose actionflag is false, in grid order.
  std::optional<int64_t> FirstUnprocessedId() const;
  Field FieldAt(int column) const { return columns_[column].field; }
  int ColumnOf(Field field) const;

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
  bool removeRows(int row, int count, const QModelIndex& parent = {}) override;
  void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

  // Drops the cached columns of one row so the next paint reads it again.
  void Refresh(int row);

 private:
  void DropCache() const;

  storage::Database& db_;
  std::vector<Column> columns_;
  storage::ArticleFilter filter_;
  bool open_ = false;
  std::optional<storage::ArticleOrder> sort_order_;
  bool sort_descending_ = false;
  std::vector<int64_t> ids_;
  int64_t newest_at_open_ = 0;  // the queue's highest id when the grid opened
  int opening_ = 0;             // counts the grid's openings and closings
  mutable std::unordered_map<int, std::vector<std::optional<storage::ArticleRow>>> pages_;
  std::unordered_map<int64_t, QString> plan_names_;  // for a 方案 column
};

// An error label as the grids show it: without its note in brackets
// ("11 发布结果未知"); the whole label is the cell's tooltip.
QString ShortErrflagLabel(const QString& label);

}  // namespace kestrin::gui
