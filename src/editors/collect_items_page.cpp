/*
 * Builds and runs the rule editor's data-item page. The constructor lays out the item check list
 * beside the name, pattern, tidy-group and option editors and wires their signals. Reload fills
 * the list from row_.userparaname, SelectItem and FillEditors load one item, and SaveItem
 * validates the edits, writes the item's blocks and the name list into row_ and calls save_row_,
 * undoing row_ if that fails. DeleteItems removes ticked items the same way. The filling_ flag
 * marks updates made by code, so the handlers neither select nor save during them, and saving_
 * stops saves from nesting.
 */
#include "editors/collect_items_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <string>
#include <vector>

#include "editors/composite_columns.h"
#include "widgets/marker_button.h"
#include "widgets/editor_frame.h"
#include "widgets/memo_edit.h"
#include "widgets/dialogs.h"

namespace kestrin::editors {
namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }


// Shown by CheckTyped; the extension variant also lists the dot.
const QString kNameMessage = QStringLiteral("名称不能含有“< > [ ] = / @ % ' ”等符号");
const QString kExtensionMessage = QStringLiteral("名称不能含有“< > . [ ] = / @ % ' ”等符号");

// A drop-down list that refreshes its entries each time it drops down.
class RefreshingCombo : public QComboBox {
 public:
  using QComboBox::QComboBox;
  // Runs just before the list opens; when empty, the combo acts as a plain QComboBox.
  std::function<void()> before_popup;
  void showPopup() override {
    if (before_popup) before_popup();
    QComboBox::showPopup();
  }
};

}  // namespace

DataItemsPage::DataItemsPage(storage::CollectRow& row, std::function<bool()> save_row, QWidget* parent)
    : QWidget(parent), row_(row), save_row_(std::move(save_row)) {
  setObjectName(QStringLiteral("dataItemsPage"));
  auto* layout = new QHBoxLayout(this);

  const widgets::ListColumn left = widgets::MakeListColumn(this, QStringLiteral("数据项列表"), "userparaname",
                                         QStringLiteral("增加数据项"), "itemAdd", QStringLiteral("删除数据项"),
                                         "itemDelete");
  list_ = left.list;
  add_ = left.add;
  delete_ = left.remove;
  layout->addLayout(left.layout);

  auto* right = new QGridLayout;
  int r = 0;
  right->addWidget(new QLabel(QStringLiteral("数据项名称:"), this), r, 0);
  name_ = new QLineEdit(this);
  name_->setObjectName(QStringLiteral("itemName"));
  name_->setMaxLength(100);
  right->addWidget(name_, r++, 1, 1, 3);

  right->addWidget(new QLabel(QStringLiteral("数据项采集规则:"), this), r, 0);
  pattern_ = new widgets::MemoEdit(this);
  pattern_->setObjectName(QStringLiteral("itemPattern"));
  marker_ = widgets::MakeMarkerButton(pattern_,
                             {{QStringLiteral("项目内容"), QStringLiteral("<%content%>"), true},
                              {QStringLiteral("变量标记"), QStringLiteral("<%var%>"), false}},
                             this);
  marker_->setObjectName(QStringLiteral("itemMarker"));
  test_ = new QPushButton(QStringLiteral("测试"), this);
  test_->setObjectName(QStringLiteral("itemTest"));
  test_->setToolTip(QStringLiteral("单击测试本规则"));
  right->addWidget(marker_, r, 2);
  right->addWidget(test_, r++, 3);
  right->addWidget(pattern_, r++, 0, 1, 4);

  right->addWidget(new QLabel(QStringLiteral("关联整理组:"), this), r, 0);
  auto* tidy = new RefreshingCombo(this);
  // Refilled on every drop-down, so groups added to the row's zhengliname since the last fill show
  // up.
  tidy->before_popup = [this] { ReloadTidyChoices(); };
  tidy_ = tidy;
  tidy_->setObjectName(QStringLiteral("itemTidy"));
  right->addWidget(tidy_, r++, 1, 1, 3);

  auto* options = new QGridLayout;
  multiple_ = new QCheckBox(QStringLiteral("匹配多条内容"), this);
  multiple_->setObjectName(QStringLiteral("ismulti"));
  has_files_ = new QCheckBox(QStringLiteral("包含下载文件"), this);
  has_files_->setObjectName(QStringLiteral("hasfiles"));
  file_url_ = new QCheckBox(QStringLiteral("作为下载文件网址"), this);
  file_url_->setObjectName(QStringLiteral("isfileurl"));
  rewrite_ = new QCheckBox(QStringLiteral("进行伪原创"), this);
  rewrite_->setObjectName(QStringLiteral("issyn"));
  options->addWidget(multiple_, 0, 0);
  options->addWidget(has_files_, 0, 1);
  options->addWidget(rewrite_, 0, 2);
  options->addWidget(file_url_, 1, 0);
  auto* ext_row = new QHBoxLayout;
  ext_row->addWidget(new QLabel(QStringLiteral("指定扩展名:"), this));
  extension_ = new QLineEdit(this);
  extension_->setObjectName(QStringLiteral("extname"));
  extension_->setMaxLength(100);
  extension_->setMaximumWidth(120);
  ext_row->addWidget(extension_);
  ext_row->addStretch();
  options->addLayout(ext_row, 1, 1, 1, 2);
  right->addLayout(options, r++, 0, 1, 4);

  auto* save_row_layout = new QHBoxLayout;
  save_row_layout->addStretch();
  save_ = new QPushButton(QStringLiteral("保存"), this);
  save_->setObjectName(QStringLiteral("itemSave"));
  save_row_layout->addWidget(save_);
  right->addLayout(save_row_layout, r++, 0, 1, 4);
  right->setColumnStretch(1, 1);
  // Row 2 holds the pattern memo (row 0 is the name, row 1 the marker and test buttons), so the
  // memo takes the spare height.
  right->setRowStretch(2, 1);
  layout->addLayout(right, 1);

  // filling_ is set around every row change made by code, so only a user's selection reaches
  // SelectItem.
  connect(list_, &QListWidget::currentRowChanged, this, [this](int index) {
    if (!filling_) SelectItem(index);
  });
  // itemChanged also fires when a check box is ticked, which keeps the delete button in step with
  // the ticks.
  connect(list_, &QListWidget::itemChanged, this, [this] { UpdateDeleteButton(); });
  connect(add_, &QPushButton::clicked, this, &DataItemsPage::AddItem);
  connect(delete_, &QPushButton::clicked, this, &DataItemsPage::DeleteItems);
  connect(save_, &QPushButton::clicked, this, &DataItemsPage::SaveItem);
  // textEdited fires only for typing, not for setText, so filling the editors never runs the
  // check.
  connect(name_, &QLineEdit::textEdited, this, [this] { CheckTyped(name_, false); });
  connect(extension_, &QLineEdit::textEdited, this, [this] { CheckTyped(extension_, true); });
  // Leaving the extension field or the memo, or picking a tidy group, saves the selected item at
  // once; nothing is saved while filling or with no selection.
  connect(extension_, &QLineEdit::editingFinished, this, [this] {
    if (!filling_ && current_ >= 0) SaveItem();
  });
  connect(pattern_, &widgets::MemoEdit::left, this, [this] {
    if (!filling_ && current_ >= 0) SaveItem();
  });
  connect(tidy_, &QComboBox::activated, this, [this] {
    if (!filling_ && current_ >= 0) SaveItem();
  });
  // clicked fires only on user clicks, so the setChecked calls made while filling or inside
  // OptionClicked do not come back here.
  for (QCheckBox* box : {multiple_, has_files_, file_url_, rewrite_})
    connect(box, &QCheckBox::clicked, this, [this, box] { OptionClicked(box); });
  connect(test_, &QPushButton::clicked, this, &DataItemsPage::RequestTest);

  Reload();
}

// findChildren searches recursively, so the connections from every descendant into this page are
// cut before QWidget's destructor deletes them.
DataItemsPage::~DataItemsPage() {
  // The editors say they were left while they go away; nothing is saved then.
  for (QObject* child : findChildren<QObject*>()) QObject::disconnect(child, nullptr, this, nullptr);
}

// Items start unticked. The list is cleared under filling_ so its own currentRowChanged selects
// nothing, and the selection state is reset afterwards.
void DataItemsPage::Reload() {
  filling_ = true;
  list_->clear();
  for (const std::string& name : DataItemNames(row_.userparaname)) {
    auto* item = new QListWidgetItem(Q(name), list_);
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(Qt::Unchecked);
  }
  list_->setCurrentRow(-1);
  filling_ = false;
  current_ = -1;
  current_name_.clear();
  ClearEditors();
  UpdateDeleteButton();
}

// The combo is emptied first so ReloadTidyChoices finds no current text and keeps no old group;
// index 0 is then the blank entry. Each call here comes after current_ is set to -1, so
// EnableEditors leaves the editors disabled.
void DataItemsPage::ClearEditors() {
  filling_ = true;
  name_->clear();
  pattern_->clear();
  tidy_->clear();  // no choice to keep
  ReloadTidyChoices();
  tidy_->setCurrentIndex(0);
  for (QCheckBox* box : {multiple_, has_files_, file_url_, rewrite_}) box->setChecked(false);
  extension_->clear();
  filling_ = false;
  EnableEditors();
}

// Any index outside the list, -1 included, clears the selection. Selecting never saves the
// previous item. The list row is synced under filling_ so currentRowChanged does not call back in.
void DataItemsPage::SelectItem(int index) {
  if (index < 0 || index >= list_->count()) {
    current_ = -1;
    current_name_.clear();
    ClearEditors();
    return;
  }
  current_ = index;
  current_name_ = list_->item(index)->text();
  if (list_->currentRow() != index) {
    filling_ = true;
    list_->setCurrentRow(index);
    filling_ = false;
  }
  FillEditors();
}

// Pattern and options are read from the row's blocks under current_name_, so an item renamed in
// the editor but not yet saved still loads by its old name.
void DataItemsPage::FillEditors() {
  filling_ = true;
  const std::string name = S(current_name_);
  name_->setText(current_name_);
  pattern_->setPlainText(widgets::ShownMemoText(ReadBlock(row_.userpararule, name)));
  const std::string stored = ReadBlock(row_.userparaflag, name);
  ItemOptions options = ParseItemOptions(stored);
  // A body never saved under a rule that collects content pages keeps them
  // all by default: with one match the later pages would be dropped.
  if (SameName(name, kItemBodyName) && stored.empty() && (row_.subpageflag == 1 || row_.subpageflag == 2))
    options.multiple = true;
  ReloadTidyChoices();
  const QString tidy = Q(options.tidy);
  int at = tidy.isEmpty() ? 0 : tidy_->findText(tidy);
  if (at < 0) {
    // A group that no longer exists stays named until the user picks another.
    tidy_->addItem(tidy);
    at = tidy_->count() - 1;
  }
  tidy_->setCurrentIndex(at);
  multiple_->setChecked(options.multiple);
  has_files_->setChecked(options.has_files);
  file_url_->setChecked(options.file_url);
  rewrite_->setChecked(options.rewrite);
  extension_->setText(Q(options.extension));
  filling_ = false;
  EnableEditors();
}

// OptionStateFor decides, by item name, whether the name field and three of the option boxes may
// change; the extension field follows the file-url box.
void DataItemsPage::EnableEditors() {
  const bool selected = current_ >= 0;
  const ItemOptionState state = OptionStateFor(S(current_name_));
  name_->setEnabled(selected && state.name);
  pattern_->setEnabled(selected);
  marker_->setEnabled(selected);
  tidy_->setEnabled(selected);
  multiple_->setEnabled(selected && state.multiple);
  has_files_->setEnabled(selected && state.has_files);
  file_url_->setEnabled(selected && state.file_url);
  rewrite_->setEnabled(selected);
  extension_->setEnabled(selected && file_url_->isChecked());
  save_->setEnabled(selected);
}

// The current choice survives the refill, and a name no longer in zhengliname is appended after
// the listed groups and stays selected. filling_ is restored rather than cleared because
// ClearEditors and FillEditors call this in the middle of their own fill.
void DataItemsPage::ReloadTidyChoices() {
  const QString chosen = tidy_->currentText();
  const bool was_filling = filling_;
  filling_ = true;
  tidy_->clear();
  tidy_->addItem(QString());
  for (const std::string& name : ListNames(row_.zhengliname)) tidy_->addItem(Q(name));
  int at = chosen.isEmpty() ? 0 : tidy_->findText(chosen);
  if (at < 0) {
    tidy_->addItem(chosen);
    at = tidy_->count() - 1;
  }
  tidy_->setCurrentIndex(at);
  filling_ = was_filling;
}

void DataItemsPage::UpdateDeleteButton() {
  bool ticked = false;
  for (int i = 0; i < list_->count() && !ticked; ++i) ticked = list_->item(i)->checkState() == Qt::Checked;
  delete_->setEnabled(ticked);
}

// A forbidden character clears the whole field, not just that character, before the message shows.
void DataItemsPage::CheckTyped(QLineEdit* field, bool extension) {
  if (!HasForbiddenNameChar(S(field->text()), extension)) return;
  field->clear();
  widgets::Inform(this, extension ? kExtensionMessage : kNameMessage);
}

// Ticking a box enforces exclusions: has_files and file_url exclude each other, and so do file_url
// and rewrite. For example, ticking file_url while has_files and rewrite are ticked unticks both.
// Unticking changes no other box. Every user click saves the item when one is selected.
void DataItemsPage::OptionClicked(QCheckBox* box) {
  if (filling_) return;
  if (box->isChecked()) {
    if (box == has_files_) file_url_->setChecked(false);
    if (box == file_url_) {
      has_files_->setChecked(false);
      rewrite_->setChecked(false);
    }
    if (box == rewrite_) file_url_->setChecked(false);
  }
  extension_->setEnabled(current_ >= 0 && file_url_->isChecked());
  if (current_ >= 0) SaveItem();
}

// The new item lives only in the list until it is saved. NextFreeName picks a name not already
// among the entries.
void DataItemsPage::AddItem() {
  std::vector<std::string> names;
  for (int i = 0; i < list_->count(); ++i) names.push_back(S(list_->item(i)->text()));
  auto* item = new QListWidgetItem(Q(NextFreeName("数据项", names)), list_);
  item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
  item->setCheckState(Qt::Unchecked);
  SelectItem(list_->count() - 1);
  name_->setFocus();
}

// saving_ blocks a nested save, such as a call made when a message box from a failed save takes
// the focus and the memo reports that it was left. A blocked call returns false.
bool DataItemsPage::SaveItem() {
  if (saving_) return false;
  saving_ = true;
  const bool saved = SaveItemNow();
  saving_ = false;
  return saved;
}

bool DataItemsPage::SaveItemNow() {
  if (current_ < 0 || current_ >= list_->count()) return false;
  std::vector<std::string> names;
  for (int i = 0; i < list_->count(); ++i) names.push_back(S(list_->item(i)->text()));
  const QString name = name_->text().trimmed();
  const std::string pattern = widgets::StoredMemoText(pattern_->toPlainText());
  const std::string message = CheckDataItem(names, current_, S(name), pattern);
  if (!message.empty()) {
    widgets::Inform(this, Q(message));
    // This is an exact match on CheckDataItem's text; if that wording changes, the focus no longer
    // moves to the memo.
    if (message == "数据项采集规则标记使用错误，请修改") pattern_->setFocus();
    return false;
  }

  ItemOptions options;
  options.multiple = multiple_->isChecked();
  options.has_files = has_files_->isChecked();
  options.file_url = file_url_->isChecked();
  options.tidy = S(tidy_->currentText());
  options.rewrite = rewrite_->isChecked();
  options.extension = S(extension_->text());

  // The three row fields are copied so that a failed save_row_ puts row_ back to its last stored
  // state, while the list and editors keep the user's edits.
  const std::string rule_before = row_.userpararule;
  const std::string flag_before = row_.userparaflag;
  const std::string names_before = row_.userparaname;
  const std::string old_name = S(current_name_);
  // A rename replaces the entry in place, so the item keeps its position in userparaname;
  // StoreBlock gets both the old and the new name.
  names[static_cast<std::size_t>(current_)] = S(name);
  row_.userpararule = StoreBlock(row_.userpararule, old_name, S(name), pattern);
  row_.userparaflag = StoreBlock(row_.userparaflag, old_name, S(name), FormatItemOptions(options));
  row_.userparaname = JoinNames(names);
  if (!save_row_()) {
    row_.userpararule = rule_before;
    row_.userparaflag = flag_before;
    row_.userparaname = names_before;
    return false;
  }
  // current_name_ becomes the saved name, so the next save renames from it.
  filling_ = true;
  list_->item(current_)->setText(name);
  if (name_->text() != name) name_->setText(name);
  filling_ = false;
  current_name_ = name;
  EnableEditors();
  emit changed();
  return true;
}

// The loop walks backwards so takeItem does not shift rows still to be visited. Fixed items are
// skipped even when ticked.
void DataItemsPage::DeleteItems() {
  const std::string rule_before = row_.userpararule;
  const std::string flag_before = row_.userparaflag;
  const std::string names_before = row_.userparaname;
  bool deleted = false;
  filling_ = true;
  for (int i = list_->count() - 1; i >= 0; --i) {
    QListWidgetItem* item = list_->item(i);
    const std::string name = S(item->text());
    if (item->checkState() != Qt::Checked || IsFixedItem(name)) continue;
    row_.userpararule = RemoveBlock(row_.userpararule, name);
    row_.userparaflag = RemoveBlock(row_.userparaflag, name);
    delete list_->takeItem(i);
    deleted = true;
  }
  filling_ = false;
  // Reached when nothing is ticked or only fixed items are, in which case row_ is unchanged.
  if (!deleted) {
    widgets::Inform(this, QStringLiteral("没有勾选要删除的采集项；缩略图、标题、正文等项不能删除"));
    return;
  }
  std::vector<std::string> names;
  for (int i = 0; i < list_->count(); ++i) names.push_back(S(list_->item(i)->text()));
  row_.userparaname = JoinNames(names);
  // The list entries are already gone, so after the row fields are restored Reload rebuilds the
  // list from them.
  if (!save_row_()) {
    row_.userpararule = rule_before;
    row_.userparaflag = flag_before;
    row_.userparaname = names_before;
    Reload();
    return;
  }
  // The deleted items may include the selected one, so the selection is always dropped.
  filling_ = true;
  list_->setCurrentRow(-1);
  filling_ = false;
  current_ = -1;
  current_name_.clear();
  ClearEditors();
  UpdateDeleteButton();
  emit changed();
}

// The test uses the editors' current name, pattern and multiple option, saved or not, together
// with the row's id.
void DataItemsPage::RequestTest() {
  StepTestRequest request;
  request.test = StepTest::kDataItem;
  request.rule_id = row_.id;
  request.item_name = name_->text().trimmed();
  request.item_pattern = Q(widgets::StoredMemoText(pattern_->toPlainText()));
  request.item_multiple = multiple_->isChecked();
  emit stepTestRequested(request);
}

}  // namespace kestrin::editors
