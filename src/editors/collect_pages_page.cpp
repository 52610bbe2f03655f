/*
 * Edits the collection pages of one storage::CollectRow. The left list holds the page names. For
 * the selected page, the right side holds its name, its sub-page address rule, its address
 * composition, its assigned data items and the items no page holds yet. The widgets are a working
 * copy: SavePage writes all four page columns of row_ through the composite_columns helpers, calls
 * save_row_, and puts the columns back when that call fails. current_ and current_name_ track the
 * selected row and the name its blocks are stored under, so a rename replaces the old blocks.
 * Moving an item between the two item lists saves at once, and so does leaving the rule or
 * composition field.
 */
#include "editors/collect_pages_page.h"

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
#include "pattern/rule_pattern.h"

namespace kestrin::editors {
namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }


// Texts of every row in row order, so widget lists can be compared with, or written back as, the
// names kept in the row's columns.
std::vector<std::string> Entries(const QListWidget* list) {
  std::vector<std::string> names;
  for (int i = 0; i < list->count(); ++i) names.push_back(S(list->item(i)->text()));
  return names;
}

// Shown, and the name field cleared, when a typed page name holds a character HasForbiddenNameChar
// refuses.
const QString kNameMessage = QStringLiteral("名称不能含有“< > [ ] = / @ % ' ”等符号");
// Shown when an address field holds two markers back to back ("%><%").
const QString kMarkerMessage = QStringLiteral("数据项采集规则标记使用错误，请修改");

}  // namespace

// row_ is held by reference, so the row must outlive the page; save_row_ persists it and reports
// failure with false, which every save path uses to roll row_ back.
CollectPagesPage::CollectPagesPage(storage::CollectRow& row, std::function<bool()> save_row,
                                   QWidget* parent)
    : QWidget(parent), row_(row), save_row_(std::move(save_row)) {
  setObjectName(QStringLiteral("collectPagesPage"));
  auto* layout = new QHBoxLayout(this);

  const widgets::ListColumn left = widgets::MakeListColumn(this, QStringLiteral("采集页列表"), "pagesname",
                                         QStringLiteral("增加采集页"), "pageAdd", QStringLiteral("删除采集页"),
                                         "pageDelete");
  // The left column's list and its two buttons are kept as pages_, add_ and delete_ for
  // UpdateButtons and the slots.
  pages_ = left.list;
  add_ = left.add;
  delete_ = left.remove;
  layout->addLayout(left.layout);

  auto* right = new QGridLayout;
  // r is the grid row, advanced by each r++: 0 name, 1 rule label and buttons, 2 rule memo, 3
  // composition, 4 item lists, 5 save; the row stretches set below refer to these numbers.
  int r = 0;
  right->addWidget(new QLabel(QStringLiteral("页面名称"), this), r, 0);
  name_ = new QLineEdit(this);
  name_->setObjectName(QStringLiteral("pageName"));
  name_->setMaxLength(100);
  right->addWidget(name_, r++, 1, 1, 3);

  right->addWidget(new QLabel(QStringLiteral("下级页面网址规则"), this), r, 0);
  rule_ = new widgets::MemoEdit(this);
  rule_->setObjectName(QStringLiteral("pageRule"));
  QToolButton* rule_marker = widgets::MakeMarkerButton(
      rule_, {{QStringLiteral("页面地址"), QStringLiteral("<%fileid%>"), true},
              {QStringLiteral("变量标记"), QStringLiteral("<%var%>"), false}},
      this);
  rule_marker->setObjectName(QStringLiteral("pageRuleMarker"));
  auto* rule_test = new QPushButton(QStringLiteral("测试"), this);
  rule_test->setObjectName(QStringLiteral("pageRuleTest"));
  rule_test->setToolTip(QStringLiteral("单击测试本规则"));
  right->addWidget(rule_marker, r, 2);
  right->addWidget(rule_test, r++, 3);
  right->addWidget(rule_, r++, 0, 1, 4);

  right->addWidget(new QLabel(QStringLiteral("下级页面网址合成"), this), r, 0);
  compose_ = new QLineEdit(this);
  compose_->setObjectName(QStringLiteral("pageCompose"));
  QToolButton* compose_marker =
      widgets::MakeMarkerButton(compose_, {{QStringLiteral("页面地址"), QStringLiteral("<%fileid%>"), true}}, this);
  compose_marker->setObjectName(QStringLiteral("pageComposeMarker"));
  auto* compose_test = new QPushButton(QStringLiteral("测试"), this);
  compose_test->setObjectName(QStringLiteral("pageComposeTest"));
  compose_test->setToolTip(QStringLiteral("单击测试本规则"));
  right->addWidget(compose_, r, 1);
  right->addWidget(compose_marker, r, 2);
  right->addWidget(compose_test, r++, 3);

  auto* items = new QGridLayout;
  items->addWidget(new QLabel(QStringLiteral("本页采集数据项"), this), 0, 0);
  items->addWidget(new QLabel(QStringLiteral("待选数据项"), this), 0, 2);
  page_items_ = new QListWidget(this);
  page_items_->setObjectName(QStringLiteral("pageItems"));
  free_items_ = new QListWidget(this);
  free_items_->setObjectName(QStringLiteral("freeItems"));
  auto* arrows = new QVBoxLayout;
  to_page_ = new QPushButton(QStringLiteral("←"), this);
  to_page_->setObjectName(QStringLiteral("toPage"));
  to_page_->setToolTip(QStringLiteral("加入本页采集数据项"));
  to_free_ = new QPushButton(QStringLiteral("→"), this);
  to_free_->setObjectName(QStringLiteral("toFree"));
  to_free_->setToolTip(QStringLiteral("移回待选数据项"));
  // The two arrow buttons are capped at 40 pixels so the item lists take the width.
  for (QPushButton* b : {to_page_, to_free_}) b->setMaximumWidth(40);
  arrows->addStretch();
  arrows->addWidget(to_page_);
  arrows->addWidget(to_free_);
  arrows->addStretch();
  items->addWidget(page_items_, 1, 0);
  items->addLayout(arrows, 1, 1);
  items->addWidget(free_items_, 1, 2);
  right->addLayout(items, r++, 0, 1, 4);

  auto* save_layout = new QHBoxLayout;
  save_layout->addStretch();
  save_ = new QPushButton(QStringLiteral("保存"), this);
  save_->setObjectName(QStringLiteral("pageSave"));
  save_layout->addWidget(save_);
  right->addLayout(save_layout, r++, 0, 1, 4);
  right->setColumnStretch(1, 1);
  // Rows 2 (the rule memo) and 4 (the item lists) take the extra height; column 1 takes the extra
  // width.
  right->setRowStretch(2, 1);
  right->setRowStretch(4, 1);
  layout->addLayout(right, 1);

  // Programmatic row changes are made with signals blocked, so this only sees user picks; the
  // current_ check skips reloading the row already being edited.
  connect(pages_, &QListWidget::currentRowChanged, this, [this](int index) {
    if (index != current_) SelectPage(index);
  });
  connect(add_, &QPushButton::clicked, this, &CollectPagesPage::AddPage);
  connect(delete_, &QPushButton::clicked, this, &CollectPagesPage::DeletePage);
  connect(save_, &QPushButton::clicked, this, &CollectPagesPage::SavePage);
  connect(to_page_, &QPushButton::clicked, this, &CollectPagesPage::MoveToPage);
  connect(to_free_, &QPushButton::clicked, this, &CollectPagesPage::MoveToFree);
  // textEdited fires on typing only, not on setText. Passing false lets a full stop through. On
  // any refused character the whole name is cleared, not just that character.
  connect(name_, &QLineEdit::textEdited, this, [this] {
    if (!HasForbiddenNameChar(S(name_->text()), false)) return;
    name_->clear();
    widgets::Inform(this, kNameMessage);
  });
  // Leaving the rule memo or finishing the composition field goes through AddressLeft, which
  // checks the markers and then saves.
  connect(rule_, &widgets::MemoEdit::left, this, [this] { AddressLeft(rule_, rule_->toPlainText()); });
  connect(compose_, &QLineEdit::editingFinished, this, [this] { AddressLeft(compose_, compose_->text()); });
  // The test buttons send the editors' current, possibly unsaved, texts.
  connect(rule_test, &QPushButton::clicked, this, [this] { RequestTest(StepTest::kSubPageAddress); });
  connect(compose_test, &QPushButton::clicked, this, [this] { RequestTest(StepTest::kSubPageCompose); });

  // Fills the page list from row_.pagesname with nothing selected and the editors disabled.
  Reload();
}

CollectPagesPage::~CollectPagesPage() {
  // The editors say they were left while they go away; nothing is saved then.
  for (QObject* child : findChildren<QObject*>()) QObject::disconnect(child, nullptr, this, nullptr);
}

void CollectPagesPage::Reload() {
  // Selection is reset before the list is rebuilt; signals stay blocked so clear() and
  // setCurrentRow(-1) never reach SelectPage.
  current_ = -1;
  current_name_.clear();
  pages_->blockSignals(true);
  pages_->clear();
  for (const std::string& name : ListNames(row_.pagesname)) pages_->addItem(Q(name));
  pages_->setCurrentRow(-1);
  pages_->blockSignals(false);
  ClearEditors();
}

void CollectPagesPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Free items are read again on each show, since the row's data items may have changed while the
  // page was hidden.
  ReloadFreeItems();
}

void CollectPagesPage::ClearEditors() {
  name_->clear();
  rule_->clear();
  compose_->clear();
  // page_items_ is emptied before ReloadFreeItems, so every item unassigned in row_ is offered as
  // free.
  page_items_->clear();
  ReloadFreeItems();
  UpdateButtons();
}

void CollectPagesPage::ReloadFreeItems() {
  free_items_->clear();
  // Free items come from the saved columns, minus whatever page_items_ shows. Example: data items
  // A, B, C with page P1 saved holding A, and page_items_ showing A, B after a move; the free list
  // shows C (plus any built-in item no page holds).
  std::vector<std::string> shown = Entries(page_items_);
  for (const std::string& item : FreeDataItems(row_.userparaname, row_.pagesname, row_.pagesitem)) {
    // An item moved into the page but not yet saved is not free either.
    if (FindName(shown, item) < 0) free_items_->addItem(Q(item));
  }
}

void CollectPagesPage::UpdateButtons() {
  // The delete button is enabled only when the selected row is the last one: with 3 pages,
  // current_ 2 enables it and current_ 1 does not. All editors follow whether any row is selected.
  const bool selected = current_ >= 0;
  delete_->setEnabled(selected && current_ == pages_->count() - 1);
  for (QWidget* w : std::initializer_list<QWidget*>{name_, rule_, compose_, to_page_, to_free_, save_})
    w->setEnabled(selected);
}

void CollectPagesPage::SelectPage(int index) {
  // An out-of-range index, including -1 from an emptied list, clears the selection and the
  // editors.
  if (index < 0 || index >= pages_->count()) {
    current_ = -1;
    current_name_.clear();
    ClearEditors();
    return;
  }
  current_ = index;
  current_name_ = pages_->item(index)->text();
  // Called from AddPage or DeletePage as well as the list itself; the row is set with signals
  // blocked so the currentRowChanged slot does not run again.
  if (pages_->currentRow() != index) {
    pages_->blockSignals(true);
    pages_->setCurrentRow(index);
    pages_->blockSignals(false);
  }
  const std::string name = S(current_name_);
  name_->setText(current_name_);
  // The editors are overwritten from row_ by page name without saving first, so they always show
  // the page's saved blocks.
  rule_->setPlainText(widgets::ShownMemoText(ReadBlock(row_.pagesrule, name)));
  compose_->setText(widgets::ShownMemoText(std::string(pattern::TrimBlanks(ReadBlock(row_.pagesurl, name)))));
  page_items_->clear();
  for (const std::string& item : PageItems(row_.pagesitem, name)) page_items_->addItem(Q(item));
  ReloadFreeItems();
  UpdateButtons();
}

void CollectPagesPage::AddPage() {
  // The new row gets the first unused name of the base plus a number (新页面1, 新页面2, …), compared
  // without regard to case. row_ is untouched until the page is saved.
  pages_->addItem(Q(NextFreeName("新页面", Entries(pages_))));
  SelectPage(pages_->count() - 1);
  name_->setFocus();
}

bool CollectPagesPage::AddressLeft(QWidget* field, const QString& text) {
  // checking_ stops re-entry while the message is up: the dialog and setFocus can make the field
  // report leaving again, and that nested call returns false instead of showing a second message.
  if (current_ < 0 || checking_) return false;
  // Two markers directly joined, for example "<%fileid%><%var%>", are refused; focus returns to
  // the field and nothing is saved.
  if (text.contains(QStringLiteral("%><%"))) {
    checking_ = true;
    widgets::Inform(this, kMarkerMessage);
    field->setFocus();
    checking_ = false;
    return false;
  }
  return SavePage();
}

bool CollectPagesPage::SavePage() {
  // saving_ turns a nested SavePage into a no-op returning false. Such a call can come from a
  // message dialog or from save_row_ making a field report leaving.
  if (saving_) return false;
  saving_ = true;
  const bool saved = SavePageNow();
  saving_ = false;
  return saved;
}

bool CollectPagesPage::SavePageNow() {
  // With no page selected, or a stale index, nothing is written.
  if (current_ < 0 || current_ >= pages_->count()) return false;
  std::vector<std::string> names = Entries(pages_);
  const QString name = name_->text().trimmed();
  // The trimmed name is checked against every list row except current_, so keeping the page's own
  // name is not a duplicate.
  const std::string message = CheckPageName(names, current_, S(name));
  if (!message.empty()) {
    widgets::Inform(this, Q(message));
    return false;
  }
  // The four columns are copied first so a failed save_row_ can restore them exactly.
  const std::string item_before = row_.pagesitem;
  const std::string rule_before = row_.pagesrule;
  const std::string url_before = row_.pagesurl;
  const std::string names_before = row_.pagesname;
  const std::string old_name = S(current_name_);
  names[static_cast<std::size_t>(current_)] = S(name);
  // StoreBlock drops blocks under both the old and the new name, then appends the new one.
  // Renaming P1 to P2 leaves a single <@P2@>…<@/P2@> at the end of each block column.
  row_.pagesitem = StoreBlock(row_.pagesitem, old_name, S(name), JoinNames(Entries(page_items_)));
  row_.pagesrule =
      StoreBlock(row_.pagesrule, old_name, S(name), pattern::TrimBlanks(widgets::StoredMemoText(rule_->toPlainText())));
  row_.pagesurl = StoreBlock(row_.pagesurl, old_name, S(name), pattern::TrimBlanks(S(compose_->text())));
  row_.pagesname = JoinNames(names);
  // On failure only row_ is restored; the widgets keep the user's edits so the save can be
  // retried.
  if (!save_row_()) {
    row_.pagesitem = item_before;
    row_.pagesrule = rule_before;
    row_.pagesurl = url_before;
    row_.pagesname = names_before;
    return false;
  }
  // Only after a successful save do the list row, the name field and current_name_ take the
  // trimmed name, so the next save replaces blocks under that name.
  pages_->item(current_)->setText(name);
  if (name_->text() != name) name_->setText(name);
  current_name_ = name;
  ReloadFreeItems();
  emit changed();
  return true;
}

void CollectPagesPage::MoveToPage() {
  QListWidgetItem* item = free_items_->currentItem();
  if (current_ < 0 || !item) return;
  // The move happens in the widgets first because SavePageNow reads page_items_ to build the
  // block.
  page_items_->addItem(item->text());
  // takeItem only detaches the item, so it is deleted here.
  delete free_items_->takeItem(free_items_->row(item));
  SavePage();
}

void CollectPagesPage::MoveToFree() {
  QListWidgetItem* item = page_items_->currentItem();
  if (current_ < 0 || !item) return;
  delete page_items_->takeItem(page_items_->row(item));
  // A successful save already reloads the free list; on failure it is reloaded from the restored
  // row.
  if (!SavePage()) ReloadFreeItems();
}

void CollectPagesPage::DeletePage() {
  // A rule keeps at least one page.
  if (pages_->count() == 1) {
    widgets::Inform(this, QStringLiteral("不能删除唯一的页面"));
    return;
  }
  if (current_ < 0) {
    widgets::Inform(this, QStringLiteral("没有选择要删除的页面"));
    return;
  }
  // Only the last page can go: later pages depend on the ones before.
  const int last = pages_->count() - 1;
  const std::string name = S(pages_->item(last)->text());
  const std::string item_before = row_.pagesitem;
  const std::string rule_before = row_.pagesrule;
  const std::string url_before = row_.pagesurl;
  const std::string names_before = row_.pagesname;
  row_.pagesitem = RemoveBlock(row_.pagesitem, name);
  row_.pagesrule = RemoveBlock(row_.pagesrule, name);
  row_.pagesurl = RemoveBlock(row_.pagesurl, name);
  // pagesname is rebuilt from the list rows minus the last, not from the stored column.
  std::vector<std::string> names = Entries(pages_);
  names.pop_back();
  row_.pagesname = JoinNames(names);
  if (!save_row_()) {
    row_.pagesitem = item_before;
    row_.pagesrule = rule_before;
    row_.pagesurl = url_before;
    row_.pagesname = names_before;
    return;
  }
  // The row is removed with signals blocked and the selection cleared by hand, so SelectPage is
  // not called on the next row.
  pages_->blockSignals(true);
  delete pages_->takeItem(last);
  pages_->setCurrentRow(-1);
  pages_->blockSignals(false);
  current_ = -1;
  current_name_.clear();
  ClearEditors();
  emit changed();
}

void CollectPagesPage::RequestTest(StepTest test) {
  StepTestRequest request;
  request.test = test;
  request.rule_id = row_.id;
  // The request carries the row id and the unsaved editor texts; the rule is converted to its
  // stored form the same way SavePageNow converts it, while the composition is sent untrimmed.
  request.page_name = name_->text().trimmed();
  request.page_rule = Q(widgets::StoredMemoText(rule_->toPlainText()));
  request.page_compose = compose_->text();
  emit stepTestRequested(request);
}

}  // namespace kestrin::editors
