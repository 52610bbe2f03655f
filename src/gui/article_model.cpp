/*
 * Keeps a grid's rows as a vector of article ids in display order and reads their columns from the
 * database only on demand, a page of kPageSize rows at a time, into a cache capped at
 * kMaxCachedPages pages. Open fills the id list from a filter, and a header sort's order overrides
 * the filter's. Reopen, AddNewRows, ForgetIds and removeRows change the list, and each change
 * drops or keeps the cache consistent with it. The opening_ counter ties results read off this
 * thread to the opening they were made for. Edits through setData go straight to the database,
 * then drop the row's page.
 */
#include "gui/article_model.h"

#include "storage/errflag.h"

#include <QBrush>
#include <QColor>

#include <algorithm>
#include <unordered_set>

namespace kestrin::gui {
namespace {

// Maps a column to the database order a header click sorts by; the link-button column has none, so
// sorting on it falls back to the filter's own order.
std::optional<storage::ArticleOrder> OrderOf(ArticleModel::Field field) {
  using F = ArticleModel::Field;
  using O = storage::ArticleOrder;
  switch (field) {
    case F::kRowNumber: return O::kId;
    case F::kPlan: return O::kPlan;
    case F::kTitle: return O::kTitle;
    case F::kLink: return O::kLink;
    case F::kPost: return O::kPost;
    case F::kChk: return O::kChk;
    case F::kErr: return O::kErr;
    case F::kAction: return O::kAction;
    case F::kPostTime: return O::kPostTime;
    case F::kPostedTime: return O::kPostedTime;
    case F::kOpenLink: return std::nullopt;
  }
  return std::nullopt;
}

QString YesNo(bool value) { return value ? QStringLiteral("Yes") : QStringLiteral("No"); }

}  // namespace

QString ShortErrflagLabel(const QString& label) {
  // Cuts at the first full-width opening bracket: "A（B）" shows as "A", and a label without that
  // bracket is returned whole.
  const qsizetype note = label.indexOf(QStringLiteral("（"));
  return note < 0 ? label : label.left(note);
}

ArticleModel::ArticleModel(storage::Database& db, std::vector<Column> columns, QObject* parent)
    : QAbstractTableModel(parent), db_(db), columns_(std::move(columns)) {}

bool ArticleModel::Open(const storage::ArticleFilter& filter) {
  beginResetModel();
  // Bumping opening_ inside the reset makes any AddNewRows result computed for the previous
  // opening be refused.
  ++opening_;
  filter_ = filter;
  storage::ArticleFilter query = filter;
  // The sort overrides only the query; filter_ keeps the caller's filter, so Reopen starts from it
  // again.
  if (sort_order_) {
    query.order = *sort_order_;
    query.descending = sort_descending_;
  }
  open_ = storage::ListArticleIds(db_, query, ids_);
  if (!open_) ids_.clear();
  // One row of an unfiltered descending read gives newest_at_open_; it is 0 when the queue is
  // empty or the read fails, and then every id found later counts as new.
  storage::ArticleFilter newest;
  newest.limit = 1;
  newest.descending = true;
  std::vector<int64_t> top;
  newest_at_open_ = storage::ListArticleIds(db_, newest, top) && !top.empty() ? top.front() : 0;
  plan_names_.clear();
  // Plan names are read only when a plan column exists, once per opening, so a rename shows at the
  // next Open.
  if (ColumnOf(Field::kPlan) >= 0)
    for (const storage::PlanChoice& p : storage::ListPlanNames(db_))
      plan_names_[p.id] = QString::fromStdString(p.name);
  DropCache();
  endResetModel();
  return open_;
}

bool ArticleModel::Reopen() { return Open(filter_); }

void ArticleModel::RefreshRows() {
  // An empty grid has no valid index range to report.
  if (ids_.empty()) return;
  DropCache();
  emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
}

std::vector<ArticleModel::Page> ArticleModel::HeldPages(int first_row, int last_row) const {
  std::vector<Page> pages;
  for (const auto& [number, rows] : pages_) {
    // Only pages overlapping the asked rows count: rows 300..600 cover pages 300/256 = 1 through
    // 600/256 = 2.
    if (number < first_row / kPageSize || number > last_row / kPageSize) continue;
    const size_t first = static_cast<size_t>(number) * kPageSize;
    if (first >= ids_.size()) continue;
    // The last page may be short: with 600 ids, page 2 starts at 512 and holds 88.
    const size_t count = std::min<size_t>(kPageSize, ids_.size() - first);
    pages.push_back({number, std::vector<int64_t>(ids_.begin() + first, ids_.begin() + first + count), {}});
  }
  return pages;
}

void ArticleModel::ApplyPages(std::vector<Page> pages) {
  if (ids_.empty()) return;
  // Every held page is dropped first, so pages not handed back, or not matching, are read again on
  // demand.
  DropCache();
  for (Page& page : pages) {
    const size_t first = static_cast<size_t>(page.number) * kPageSize;
    // A page is taken only if it fits in ids_, carries one row per id, and its ids match ids_ from
    // page.number * kPageSize on.
    if (first + page.ids.size() > ids_.size() || page.rows.size() != page.ids.size() ||
        !std::equal(page.ids.begin(), page.ids.end(), ids_.begin() + first))
      continue;  // the grid changed its rows since: read when next shown
    pages_[page.number] = std::move(page.rows);
  }
  emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
}

int ArticleModel::TakeNewRows() {
  if (!open_) return 0;
  std::vector<int64_t> found;
  if (!storage::ListArticleIds(db_, NewRowsQuery(), found)) return 0;
  return AddNewRows(opening_, found);
}

storage::ArticleFilter ArticleModel::NewRowsQuery() const {
  // The processed mark is dropped so rows that run threads marked before the grid saw them still
  // qualify; ascending id order with no limit appends new rows in queue order.
  storage::ArticleFilter query = filter_;
  query.actionflag.reset();
  query.order = storage::ArticleOrder::kId;
  query.descending = false;
  query.limit = 0;
  return query;
}

int ArticleModel::AddNewRows(int opening, const std::vector<int64_t>& found) {
  // Open and Close both bump opening_, so results for an earlier opening are refused.
  if (!open_ || opening != opening_) return 0;
  const std::unordered_set<int64_t> shown(ids_.begin(), ids_.end());
  std::vector<int64_t> added;
  // With newest_at_open_ 100 and 101 already shown, found {99, 101, 102} adds only 102.
  for (int64_t id : found)
    if (id > newest_at_open_ && !shown.count(id)) added.push_back(id);
  if (added.empty()) return 0;
  // Appending after the last row changes no existing index, so the cache stays valid.
  beginInsertRows(QModelIndex(), rowCount(), rowCount() + static_cast<int>(added.size()) - 1);
  ids_.insert(ids_.end(), added.begin(), added.end());
  endInsertRows();
  return static_cast<int>(added.size());
}

void ArticleModel::ForgetIds(std::span<const int64_t> ids) {
  std::unordered_set<int64_t> gone(ids.begin(), ids.end());
  // From the last row up, in runs of neighbouring rows.
  for (int row = rowCount() - 1; row >= 0;) {
    if (!gone.count(ids_[row])) {
      --row;
      continue;
    }
    // Working upward keeps unvisited indices valid after each erase: for ids [5, 6, 7, 8] with 6
    // and 7 gone, row 2 starts a run reaching row 1, rows 1..2 go in one removal, and the scan
    // resumes at row 0.
    int first = row;
    while (first > 0 && gone.count(ids_[first - 1])) --first;
    beginRemoveRows(QModelIndex(), first, row);
    ids_.erase(ids_.begin() + first, ids_.begin() + row + 1);
    // Rows below the run shift up, so cached pages no longer line up with ids_.
    DropCache();
    endRemoveRows();
    row = first - 1;
  }
}

void ArticleModel::Close() {
  beginResetModel();
  ++opening_;
  open_ = false;
  ids_.clear();
  DropCache();
  endResetModel();
}

void ArticleModel::DropCache() const { pages_.clear(); }

int64_t ArticleModel::IdAt(int row) const {
  // 0 stands for no row; IdsIn and setData skip it.
  return row >= 0 && row < static_cast<int>(ids_.size()) ? ids_[row] : 0;
}

const storage::ArticleRow* ArticleModel::RowAt(int row) const {
  if (row < 0 || row >= static_cast<int>(ids_.size())) return nullptr;
  const int page = row / kPageSize;
  auto it = pages_.find(page);
  if (it == pages_.end()) {
    // A full cache is cleared whole rather than evicting one page; any pointer RowAt returned
    // earlier is then dangling, so callers must not hold one across calls.
    if (static_cast<int>(pages_.size()) >= kMaxCachedPages) pages_.clear();
    const size_t first = static_cast<size_t>(page) * kPageSize;
    // For row 700: page 2, ids from 512, up to 256 read, slot 700 - 512 = 188.
    const size_t count = std::min<size_t>(kPageSize, ids_.size() - first);
    it = pages_.emplace(page, storage::ReadArticles(db_, std::span(ids_).subspan(first, count))).first;
  }
  const auto& slot = it->second[row - page * kPageSize];
  return slot ? &*slot : nullptr;
}

void ArticleModel::Refresh(int row) {
  // The whole page is dropped, so its other rows are read again too, but only this row is reported
  // changed.
  pages_.erase(row / kPageSize);
  emit dataChanged(index(row, 0), index(row, columnCount() - 1));
}

std::vector<int64_t> ArticleModel::IdsIn(const QItemSelection& selection) const {
  std::vector<int> rows;
  for (const QItemSelectionRange& range : selection)
    for (int r = range.top(); r <= range.bottom(); ++r) rows.push_back(r);
  std::sort(rows.begin(), rows.end());
  // Selection ranges can overlap; sorting and removing duplicates keeps each row once.
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  std::vector<int64_t> ids;
  ids.reserve(rows.size());
  for (auto it = rows.rbegin(); it != rows.rend(); ++it)
    if (int64_t id = IdAt(*it)) ids.push_back(id);
  return ids;
}

std::optional<int64_t> ArticleModel::FirstUnprocessedId() const {
  // Reads pages as it scans, so a long run of processed rows can read many pages and cycle the
  // cache.
  for (int row = 0; row < rowCount(); ++row) {
    const storage::ArticleRow* r = RowAt(row);
    if (r && !r->actionflag) return r->id;
  }
  return std::nullopt;
}

int ArticleModel::ColumnOf(Field field) const {
  for (size_t i = 0; i < columns_.size(); ++i)
    if (columns_[i].field == field) return static_cast<int>(i);
  return -1;
}

int ArticleModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(ids_.size());
}

int ArticleModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(columns_.size());
}

QVariant ArticleModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount() || index.column() >= columnCount()) return {};
  const Field field = columns_[index.column()].field;
  // The row number comes from the position alone and never reads the database.
  if (field == Field::kRowNumber) {
    if (role == Qt::DisplayRole) return index.row() + 1;
    if (role == Qt::TextAlignmentRole) return int(Qt::AlignRight | Qt::AlignVCenter);
    return {};
  }
  // Roles no column answers return before RowAt could read a page for them.
  if (role != Qt::DisplayRole && role != Qt::EditRole && role != Qt::ForegroundRole &&
      role != Qt::CheckStateRole && role != Qt::ToolTipRole)
    return {};
  const storage::ArticleRow* r = RowAt(index.row());
  if (!r) return {};
  const bool display = role == Qt::DisplayRole || role == Qt::EditRole;
  switch (field) {
    case Field::kPlan: {
      // The plan's name; the id of a plan that has gone.
      if (!display && role != Qt::ToolTipRole) return {};
      auto it = plan_names_.find(r->planid);
      if (it == plan_names_.end()) return display ? QVariant(qlonglong(r->planid)) : QVariant();
      return it->second;
    }
    case Field::kTitle:
      if (display || role == Qt::ToolTipRole) return QString::fromStdString(r->title);
      return {};
    case Field::kLink:
      if (display || role == Qt::ToolTipRole) return QString::fromStdString(r->link);
      return {};
    case Field::kPost:
    case Field::kChk: {
      const bool on = field == Field::kPost ? r->postflag : r->chkflag;
      if (display) return YesNo(on);
      if (role == Qt::ForegroundRole && on) return QBrush(QColor(0, 0, 255));
      return {};
    }
    case Field::kErr: {
      // The code with its short text: a bare number means nothing to a
      // newcomer. A note in brackets goes to the tooltip.
      const QString label = QString::fromStdString(storage::ErrflagLabel(r->errflag));
      if (display) return ShortErrflagLabel(label);
      if (role == Qt::ToolTipRole) return label;
      return {};
    }
    case Field::kAction:
      // The processed column is a checkbox with Yes/No text beside it.
      if (role == Qt::CheckStateRole) return r->actionflag ? Qt::Checked : Qt::Unchecked;
      if (display) return YesNo(r->actionflag);
      return {};
    case Field::kPostTime: return display ? QString::fromStdString(r->posttime) : QVariant();
    case Field::kPostedTime:
      // Rows posted before the post time was recorded show their queue time.
      if (display) return QString::fromStdString(r->postedtime.empty() ? r->posttime : r->postedtime);
      // Grey text and the tooltip apply only when no post time was recorded.
      if (!r->postedtime.empty()) return {};
      if (role == Qt::ForegroundRole) return QBrush(QColor(128, 128, 128));
      if (role == Qt::ToolTipRole) return QStringLiteral("发布时间未记录（较早的版本发布），此为入队时间");
      return {};
    case Field::kOpenLink:
      if (role == Qt::DisplayRole) return QStringLiteral("…");
      if (role == Qt::ToolTipRole) return QString::fromStdString(r->link);
      return {};
    case Field::kRowNumber: break;
  }
  return {};
}

QVariant ArticleModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || section < 0 || section >= columnCount()) return {};
  if (role == Qt::DisplayRole) return columns_[section].title;
  if (role == Qt::ToolTipRole && columns_[section].field == Field::kOpenLink)
    return QStringLiteral("点击按钮打开该文章网页");
  return {};
}

Qt::ItemFlags ArticleModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  const Column& c = columns_[index.column()];
  // An editable processed column becomes a checkbox toggled through CheckStateRole instead of
  // opening an editor.
  if (c.editable && c.field == Field::kAction) f |= Qt::ItemIsUserCheckable;
  else if (c.editable) f |= Qt::ItemIsEditable;
  return f;
}

bool ArticleModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (!index.isValid() || !columns_[index.column()].editable) return false;
  const int64_t id = IdAt(index.row());
  if (!id) return false;
  bool ok = false;
  switch (columns_[index.column()].field) {
    case Field::kTitle:
      if (role != Qt::EditRole) return false;
      ok = storage::SetArticleTitle(db_, id, value.toString().toStdString());
      break;
    case Field::kLink:
      if (role != Qt::EditRole) return false;
      ok = storage::SetArticleLink(db_, id, value.toString().toStdString());
      break;
    case Field::kAction: {
      // A checkbox click compares with Qt::Checked, an edit reads a bool; other roles return
      // before writing.
      bool on = role == Qt::CheckStateRole ? value.toInt() == Qt::Checked : value.toBool();
      if (role != Qt::CheckStateRole && role != Qt::EditRole) return false;
      const int64_t ids[] = {id};
      storage::FlagChange change;
      change.actionflag = on;
      // Success needs exactly one row reported changed.
      ok = storage::MarkArticles(db_, ids, change) == 1;
      break;
    }
    default: return false;
  }
  // Only a successful write drops the row's page, so a failed one leaves the cell as it was.
  if (ok) Refresh(index.row());
  return ok;
}

bool ArticleModel::removeRows(int row, int count, const QModelIndex& parent) {
  if (parent.isValid() || row < 0 || count <= 0 || row + count > rowCount()) return false;
  // The ids are copied and deleted in the database before the model announces the removal.
  std::vector<int64_t> ids(ids_.begin() + row, ids_.begin() + row + count);
  storage::DeleteArticles(db_, ids);
  beginRemoveRows(QModelIndex(), row, row + count - 1);
  ids_.erase(ids_.begin() + row, ids_.begin() + row + count);
  DropCache();
  endRemoveRows();
  return true;
}

void ArticleModel::sort(int column, Qt::SortOrder order) {
  // Column -1, which a cleared sort indicator sends, or an out-of-range column restores the
  // filter's own order.
  if (column < 0 || column >= columnCount()) {
    sort_order_.reset();
  } else {
    sort_order_ = OrderOf(columns_[column].field);
    sort_descending_ = order == Qt::DescendingOrder;
  }
  // A closed grid keeps the setting for its next Open.
  if (open_) Reopen();
}

}  // namespace kestrin::gui
