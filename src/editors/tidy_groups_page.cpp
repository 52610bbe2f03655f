/*
 * Edits the tidy groups of one CollectRow. zhengliname holds the group names, and zhengliitem
 * holds each group's rules as blocks found by name. Selecting a name loads its stored rows into
 * the two-column grid and its name into name_. current_ and current_name_ keep the index and the
 * stored name, so a rename can replace the old block. Grid and name changes stay in the widgets
 * until SaveGroup, while copy, delete and import write row_ at once. Each write keeps the two old
 * fields, calls save_row_, restores them if it fails and touches the widgets only on success.
 */
#include "editors/tidy_groups_page.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <string>

#include "editors/composite_columns.h"
#include "editors/field_editor.h"
#include "editors/rule_io_window.h"
#include "widgets/dialogs.h"
#include "pattern/tidy.h"
#include "storage/rule_text.h"

namespace kestrin::editors {
namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }
QString Q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
std::string S(const QString& s) { return s.toStdString(); }

// Names in list order, the order the saves join them back in.
std::vector<std::string> Entries(const QListWidget* list) {
  std::vector<std::string> names;
  for (int i = 0; i < list->count(); ++i) names.push_back(S(list->item(i)->text()));
  return names;
}

// The cell's text lives in this role; the shown text has its line breaks marked.
constexpr int kTextRole = Qt::UserRole;

QPushButton* Button(const char* caption, const char* name, QWidget* parent) {
  auto* b = new QPushButton(QString::fromUtf8(caption), parent);
  b->setObjectName(QString::fromLatin1(name));
  return b;
}

}  // namespace

TidyGroupsPage::TidyGroupsPage(storage::CollectRow& row, std::function<bool()> save_row, QWidget* parent)
    : QWidget(parent), row_(row), save_row_(std::move(save_row)) {
  setObjectName(QStringLiteral("tidyGroupsPage"));
  auto* layout = new QHBoxLayout(this);

  auto* left = new QVBoxLayout;
  left->addWidget(new QLabel(QStringLiteral("整理组列表"), this));
  groups_ = new QListWidget(this);
  groups_->setObjectName(QStringLiteral("zhengliname"));
  groups_->setMaximumWidth(260);
  left->addWidget(groups_, 1);
  auto* group_buttons = new QGridLayout;
  QPushButton* add = Button("增加", "groupAdd", this);
  QPushButton* copy = Button("复制", "groupCopy", this);
  QPushButton* remove = Button("删除", "groupDelete", this);
  QPushButton* import = Button("导入", "groupImport", this);
  QPushButton* export_ = Button("导出", "groupExport", this);
  group_buttons->addWidget(add, 0, 0);
  group_buttons->addWidget(copy, 0, 1);
  group_buttons->addWidget(remove, 0, 2);
  group_buttons->addWidget(import, 1, 0);
  group_buttons->addWidget(export_, 1, 1);
  left->addLayout(group_buttons);
  layout->addLayout(left);

  auto* right = new QVBoxLayout;
  auto* title = new QHBoxLayout;
  title->addWidget(new QLabel(QStringLiteral("当前组标题:"), this));
  name_ = new QLineEdit(this);
  name_->setObjectName(QStringLiteral("groupName"));
  name_->setMaxLength(100);
  title->addWidget(name_, 1);
  presets_ = new QToolButton(this);
  presets_->setObjectName(QStringLiteral("presets"));
  presets_->setText(QStringLiteral("预设过滤规则"));
  presets_->setToolTip(QStringLiteral("预设过滤规则请谨慎使用，以免把需要采集的内容过滤"));
  presets_->setPopupMode(QToolButton::InstantPopup);
  auto* menu = new QMenu(presets_);
  int number = 0;
  for (const pattern::TidyPresetAction& preset : pattern::TidyPresetActions()) {
    // Presets are numbered from 1 in the order TidyPresetActions lists them; AddPreset hands that
    // number to PresetActionRows.
    const int n = ++number;
    QAction* action = menu->addAction(Q(preset.caption), this, [this, n] { AddPreset(n); });
    action->setObjectName(Q(preset.action));
  }
  presets_->setMenu(menu);
  title->addWidget(presets_);
  test_ = Button("测试", "groupTest", this);
  test_->setToolTip(QStringLiteral("单击测试本规则"));
  title->addWidget(test_);
  right->addLayout(title);

  grid_ = new QTableWidget(0, 2, this);
  grid_->setObjectName(QStringLiteral("zhengliitem"));
  grid_->setHorizontalHeaderLabels({QStringLiteral("原文代码"), QStringLiteral("替换为")});
  grid_->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
  grid_->verticalHeader()->setVisible(true);  // the running number
  // Cells are never edited in place; their text changes only through the cell's ... button and
  // FieldEditor, or row moves and presets.
  grid_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  grid_->setSelectionMode(QAbstractItemView::SingleSelection);
  grid_->setSelectionBehavior(QAbstractItemView::SelectItems);
  grid_->setWordWrap(false);
  right->addWidget(grid_, 1);

  auto* row_buttons = new QHBoxLayout;
  QPushButton* row_add = Button("增加规则", "rowAdd", this);
  QPushButton* row_delete = Button("删除规则", "rowDelete", this);
  QPushButton* row_up = Button("上移", "rowUp", this);
  QPushButton* row_down = Button("下移", "rowDown", this);
  for (QPushButton* b : {row_add, row_delete, row_up, row_down}) row_buttons->addWidget(b);
  row_buttons->addStretch();
  save_ = Button("保存", "groupSave", this);
  row_buttons->addWidget(save_);
  right->addLayout(row_buttons);
  layout->addLayout(right, 1);

  connect(groups_, &QListWidget::currentRowChanged, this, [this](int index) {
    // Reporting the current row again does not reload the grid, which would drop unsaved rows.
    if (index != current_) SelectGroup(index);
  });
  connect(add, &QPushButton::clicked, this, &TidyGroupsPage::AddGroup);
  connect(copy, &QPushButton::clicked, this, &TidyGroupsPage::CopyGroup);
  connect(remove, &QPushButton::clicked, this, &TidyGroupsPage::DeleteGroup);
  connect(import, &QPushButton::clicked, this, &TidyGroupsPage::ImportGroup);
  connect(export_, &QPushButton::clicked, this, &TidyGroupsPage::ExportGroup);
  connect(row_add, &QPushButton::clicked, this, &TidyGroupsPage::AddRow);
  connect(row_delete, &QPushButton::clicked, this, &TidyGroupsPage::DeleteRow);
  connect(row_up, &QPushButton::clicked, this, [this] { MoveRow(-1); });
  connect(row_down, &QPushButton::clicked, this, [this] { MoveRow(1); });
  connect(save_, &QPushButton::clicked, this, &TidyGroupsPage::SaveGroup);
  // Typing in the name enables 保存 only while a group is selected.
  connect(name_, &QLineEdit::textEdited, this, [this] { save_->setEnabled(current_ >= 0); });
  connect(name_, &QLineEdit::editingFinished, this, [this] {
    // editingFinished also fires on focus loss; isModified, cleared after each load and save,
    // keeps an unchanged name from being saved.
    if (current_ >= 0 && name_->isModified()) SaveGroup();
  });
  connect(test_, &QPushButton::clicked, this, &TidyGroupsPage::RequestTest);

  // Starts with the list filled and no group selected.
  Reload();
}

TidyGroupsPage::~TidyGroupsPage() {
  // The editors say they were left while they go away; nothing is saved then.
  for (QObject* child : findChildren<QObject*>()) QObject::disconnect(child, nullptr, this, nullptr);
}

void TidyGroupsPage::Reload() {
  // Signals are blocked so clearing and refilling do not reach SelectGroup; ClearGroup then resets
  // the right side.
  groups_->blockSignals(true);
  groups_->clear();
  for (const std::string& name : ListNames(row_.zhengliname)) groups_->addItem(Q(name));
  groups_->setCurrentRow(-1);
  groups_->blockSignals(false);
  ClearGroup();
}

void TidyGroupsPage::ClearGroup() {
  // With current_ at -1, every row command returns at once and the group commands show a message,
  // until a group is chosen.
  current_ = -1;
  current_name_.clear();
  name_->clear();
  grid_->setRowCount(0);
  name_->setEnabled(false);
  grid_->setEnabled(false);
  save_->setEnabled(false);
}

void TidyGroupsPage::SelectGroup(int index) {
  // An index outside the list, such as -1 after the last group is deleted, just clears.
  if (index < 0 || index >= groups_->count()) {
    ClearGroup();
    return;
  }
  current_ = index;
  current_name_ = groups_->item(index)->text();
  // Set with signals blocked, so the currentRowChanged handler is not entered again.
  if (groups_->currentRow() != index) {
    groups_->blockSignals(true);
    groups_->setCurrentRow(index);
    groups_->blockSignals(false);
  }
  name_->setEnabled(true);
  grid_->setEnabled(true);
  name_->setText(current_name_);
  name_->setModified(false);
  std::vector<std::pair<QString, QString>> rows;
  // Rows come from the stored block, not from the grid, so the unsaved rows of the group being
  // left are dropped.
  for (const auto& [old_text, new_text] : TidyRowsOf(row_.zhengliitem, S(current_name_)))
    rows.emplace_back(Q(old_text), Q(new_text));
  ShowRows(rows);
  save_->setEnabled(false);
}

void TidyGroupsPage::ShowRows(const std::vector<std::pair<QString, QString>>& rows) {
  grid_->setRowCount(0);
  for (const auto& [old_text, new_text] : rows) AppendRow(old_text, new_text);
}

void TidyGroupsPage::AppendRow(const QString& old_text, const QString& new_text) {
  const int r = grid_->rowCount();
  grid_->insertRow(r);
  for (int column = 0; column < 2; ++column) {
    auto* item = new QTableWidgetItem;
    item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    grid_->setItem(r, column, item);
    // kTextRole keeps the full text; SetCell derives the shown text from it.
    SetCell(r, column, column == 0 ? old_text : new_text);
    // The cell's "..." button opens the field editor; the text shows beneath.
    auto* holder = new QWidget;
    auto* h = new QHBoxLayout(holder);
    h->setContentsMargins(0, 0, 0, 0);
    h->addStretch();
    auto* button = new QToolButton(holder);
    button->setObjectName(QStringLiteral("cellButton"));
    button->setText(QStringLiteral("..."));
    button->setToolTip(QStringLiteral("编辑"));
    h->addWidget(button);
    // The lambda asks the item for its row and column at click time, so the button still edits the
    // right cell after rows above are removed or swapped.
    connect(button, &QToolButton::clicked, this, [this, item] { EditCell(item->row(), item->column()); });
    grid_->setCellWidget(r, column, holder);
  }
}

void TidyGroupsPage::SetCell(int row, int column, const QString& text) {
  QTableWidgetItem* item = grid_->item(row, column);
  if (!item) return;
  item->setData(kTextRole, text);
  QString shown = text;
  // For display only: "a\r\nb" shows as a↵b while kTextRole and the tooltip keep the break; a lone
  // CR is not marked.
  shown.replace(QStringLiteral("\r\n"), QStringLiteral("↵"));
  shown.replace(QLatin1Char('\n'), QStringLiteral("↵"));
  item->setText(shown);
  item->setToolTip(text);
}

// Reads kTextRole, not the shown text, so line breaks survive; a missing item gives an empty
// string.
std::vector<std::pair<QString, QString>> TidyGroupsPage::Rows() const {
  std::vector<std::pair<QString, QString>> rows;
  for (int r = 0; r < grid_->rowCount(); ++r) {
    const QTableWidgetItem* a = grid_->item(r, 0);
    const QTableWidgetItem* b = grid_->item(r, 1);
    rows.emplace_back(a ? a->data(kTextRole).toString() : QString(),
                      b ? b->data(kTextRole).toString() : QString());
  }
  return rows;
}

void TidyGroupsPage::GridEdited() { save_->setEnabled(current_ >= 0); }

void TidyGroupsPage::AddGroup() {
  // Only the list gets the new name, chosen by NextFreeName from 新整理组 and the current names; row_
  // is not written until the group's first save.
  groups_->addItem(Q(NextFreeName("新整理组", Entries(groups_))));
  SelectGroup(groups_->count() - 1);
  save_->setEnabled(true);  // stored at its first save
  name_->setFocus();
}

bool TidyGroupsPage::SaveGroup() {
  // saving_ turns away a call that arrives while SaveGroupNow runs, since its message boxes and
  // focus changes can fire editingFinished; such a call returns false.
  if (saving_) return false;
  saving_ = true;
  const bool saved = SaveGroupNow();
  saving_ = false;
  return saved;
}

bool TidyGroupsPage::SaveGroupNow() {
  if (current_ < 0 || current_ >= groups_->count()) return false;
  std::vector<std::string> names = Entries(groups_);
  const QString name = name_->text().trimmed();
  // A non-empty message from CheckTidyName refuses the name and keeps the focus on it.
  const std::string message = CheckTidyName(names, current_, S(name));
  if (!message.empty()) {
    widgets::Inform(this, Q(message));
    name_->setFocus();
    return false;
  }
  std::vector<TidyRow> rows;
  for (const auto& [old_text, new_text] : Rows()) rows.emplace_back(S(old_text), S(new_text));
  const pattern::TidyRulesText built = TidyTextOf(rows);
  if (!built.ok) {
    widgets::Inform(this, Q(built.message));
    // bad_row counts from 1, the grid from 0.
    grid_->setCurrentCell(built.bad_row - 1, 0);
    grid_->setFocus();
    return false;
  }
  // Snapshots so that a failed save_row_ leaves row_ as it was.
  const std::string item_before = row_.zhengliitem;
  const std::string names_before = row_.zhengliname;
  names[static_cast<std::size_t>(current_)] = S(name);
  // The block stored under current_name_, the name before this save, is replaced by one under the
  // new name, so a rename carries the rules along.
  row_.zhengliitem = StoreBlock(row_.zhengliitem, S(current_name_), S(name), built.text);
  row_.zhengliname = JoinNames(names);
  if (!save_row_()) {
    row_.zhengliitem = item_before;
    row_.zhengliname = names_before;
    return false;
  }
  // The widgets change only once the row is stored.
  groups_->item(current_)->setText(name);
  current_name_ = name;
  name_->setText(name);
  name_->setModified(false);
  // Show what was stored: duplicate rules are gone.
  std::vector<std::pair<QString, QString>> shown;
  for (const auto& [old_text, new_text] : TidyRowsOf(row_.zhengliitem, S(name)))
    shown.emplace_back(Q(old_text), Q(new_text));
  ShowRows(shown);
  save_->setEnabled(false);
  emit changed();
  return true;
}

// Copies the stored block, not the grid, so the source's unsaved rows are not carried over; the
// copy is saved at once and then selected.
void TidyGroupsPage::CopyGroup() {
  if (current_ < 0) {
    widgets::Inform(this, QStringLiteral("没有选择要复制的整理组"));
    return;
  }
  std::vector<std::string> names = Entries(groups_);
  const std::string source = S(current_name_);
  // CopyName derives the new name from the source name and the existing names.
  const std::string copy = CopyName(source, names);
  const std::string item_before = row_.zhengliitem;
  const std::string names_before = row_.zhengliname;
  names.push_back(copy);
  row_.zhengliitem = StoreBlock(row_.zhengliitem, "", copy, ReadBlock(row_.zhengliitem, source));
  row_.zhengliname = JoinNames(names);
  if (!save_row_()) {
    row_.zhengliitem = item_before;
    row_.zhengliname = names_before;
    return;
  }
  groups_->addItem(Q(copy));
  SelectGroup(groups_->count() - 1);
  emit changed();
}

void TidyGroupsPage::DeleteGroup() {
  if (current_ < 0) {
    widgets::Inform(this, QStringLiteral("没有选择要删除的整理组"));
    return;
  }
  std::vector<std::string> names = Entries(groups_);
  // Kept because the list item is taken only after saving.
  const int at = current_;
  const std::string item_before = row_.zhengliitem;
  const std::string names_before = row_.zhengliname;
  row_.zhengliitem = RemoveBlock(row_.zhengliitem, S(current_name_));
  names.erase(names.begin() + at);
  row_.zhengliname = JoinNames(names);
  if (!save_row_()) {
    row_.zhengliitem = item_before;
    row_.zhengliname = names_before;
    return;
  }
  groups_->blockSignals(true);
  // Removed with signals blocked, so the list's own row change does not select a group before
  // ClearGroup runs.
  delete groups_->takeItem(at);
  groups_->blockSignals(false);
  ClearGroup();
  // Selects the group that moved into the deleted slot, else the new last one: deleting index 2 of
  // 3 selects 1, and deleting the only group passes -1, which clears.
  SelectGroup(std::min(at, groups_->count() - 1));
  emit changed();
}

void TidyGroupsPage::ImportGroup() {
  RuleIoWindow window(IoMode::kTidyImport, this);
  window.SetTidyImport([this](const QString& text) {
    // The converter gets the current names and blocks and returns whole new zhengliname and
    // zhengliitem values, which replace row_'s.
    const storage::TidyGroupImport result =
        storage::TextToTidyGroup(S(text), Entries(groups_), row_.zhengliitem);
    if (!result.ok) {
      widgets::Inform(this, Q(result.message));
      return false;
    }
    const std::string item_before = row_.zhengliitem;
    const std::string names_before = row_.zhengliname;
    row_.zhengliname = result.zhengliname;
    row_.zhengliitem = result.zhengliitem;
    if (!save_row_()) {
      row_.zhengliitem = item_before;
      row_.zhengliname = names_before;
      return false;
    }
    // Reload rebuilds the list from the stored names and leaves nothing selected; the callback's
    // true reports that the import was stored.
    Reload();
    emit changed();
    return true;
  });
  window.exec();
}

void TidyGroupsPage::ExportGroup() {
  if (current_ < 0) {
    widgets::Inform(this, QStringLiteral("没有选择要导出的整理组"));
    return;
  }
  RuleIoWindow window(IoMode::kTidyExport, this);
  // Exports the stored block of current_name_, so unsaved grid rows and an unsaved new name are
  // not included.
  window.SetText(Q(storage::TidyGroupToText(row_.zhengliitem, S(current_name_))));
  window.exec();
}

void TidyGroupsPage::AddRow() {
  if (current_ < 0) return;
  // A new empty row exists only in the grid until SaveGroup stores it.
  AppendRow(QString(), QString());
  grid_->setCurrentCell(grid_->rowCount() - 1, 0);
  GridEdited();
}

void TidyGroupsPage::DeleteRow() {
  const int r = grid_->currentRow();
  if (current_ < 0 || r < 0) return;
  grid_->removeRow(r);
  GridEdited();
}

void TidyGroupsPage::MoveRow(int by) {
  const int r = grid_->currentRow();
  const int to = r + by;
  // E.g. moving row 0 up gives to = -1 and does nothing, as does moving the last row down.
  if (current_ < 0 || r < 0 || to < 0 || to >= grid_->rowCount()) return;
  for (int column = 0; column < 2; ++column) {
    // Texts are swapped instead of moving rows, so the items and their ... buttons stay in place.
    const QString a = grid_->item(r, column)->data(kTextRole).toString();
    const QString b = grid_->item(to, column)->data(kTextRole).toString();
    SetCell(r, column, b);
    SetCell(to, column, a);
  }
  grid_->setCurrentCell(to, grid_->currentColumn());
  GridEdited();
}

void TidyGroupsPage::AddPreset(int number) {
  if (current_ < 0) return;
  // Each preset line becomes a row with an empty 替换为.
  for (const std::string& text : pattern::PresetActionRows(number)) AppendRow(Q(text), QString());
  GridEdited();
}

void TidyGroupsPage::EditCell(int row, int column) {
  if (current_ < 0 || row < 0 || row >= grid_->rowCount() || column < 0 || column > 1) return;
  grid_->setCurrentCell(row, column);
  FieldEditor editor(this);
  // Mode 1 for the 原文代码 column, 2 for 替换为.
  editor.SetMode(column + 1);
  editor.SetText(grid_->item(row, column)->data(kTextRole).toString());
  const bool ok = editor.exec() == QDialog::Accepted;
  // 保存 is enabled even when the editor is cancelled.
  save_->setEnabled(true);
  if (!ok) return;
  SetCell(row, column, editor.text());
  // An accepted edit is saved at once, together with the name and every other row as shown.
  SaveGroup();
}

void TidyGroupsPage::RequestTest() {
  // Built from the shown name and grid, saved or not; the rule id is the editor's saved row.
  StepTestRequest request;
  request.test = StepTest::kTidyGroup;
  request.rule_id = row_.id;
  request.group_name = name_->text().trimmed();
  request.group_rows = Rows();
  emit stepTestRequested(request);
}

}  // namespace kestrin::editors
