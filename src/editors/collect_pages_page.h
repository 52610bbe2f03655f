// The collection rule editor's "采集页" page: the rule's collection pages,
// each with the data items collected on it (`pagesitem`), its sub-page
// address rule (`pagesrule`) and composition (`pagesurl`), and the data items
// no page collects yet ("待选数据项").
#pragma once

#include <QWidget>

#include <functional>

#include "editors/step_test_request.h"
#include "storage/rule_save.h"

class QLineEdit;
class QListWidget;
class QPushButton;
class QToolButton;

namespace kestrin::widgets {
class MemoEdit;
}

namespace kestrin::editors {


class CollectPagesPage : public QWidget {
  Q_OBJECT
 public:
  CollectPagesPage(storage::CollectRow& row, std::function<bool()> save_row, QWidget* parent = nullptr);
  ~CollectPagesPage() override;

  // Shows the row's pages again with empty page editors (another rule).
  void Reload();

  void AddPage();
  bool SavePage();
  void DeletePage();
  void SelectPage(int index);
  // The arrow buttons: the selected free item into the page, or back.
  void MoveToPage();
  void MoveToFree();

  QListWidget* pages() const { return pages_; }
  QListWidget* page_items() const { return page_items_; }
  QListWidget* free_items() const { return free_items_; }

 signals:
  void changed();
  void stepTestRequested(const editors::StepTestRequest& request);

 protected:
  // The free items follow the data items page: an item added or renamed
  // there is offered as soon as this page shows.
  void showEvent(QShowEvent* event) override;

 private:
  void ClearEditors();
  void ReloadFreeItems();
  void UpdateButtons();
  bool AddressLeft(QWidget* field, const QString& text);
  void RequestTest(StepTest test);
  bool SavePageNow();

  storage::CollectRow& row_;
  std::function<bool()> save_row_;
  int current_ = -1;
  QString current_name_;
  bool checking_ = false;
  bool saving_ = false;

  QListWidget* pages_ = nullptr;
  QPushButton* add_ = nullptr;
  QPushButton* delete_ = nullptr;
  QLineEdit* name_ = nullptr;
  widgets::MemoEdit* rule_ = nullptr;
  QLineEdit* compose_ = nullptr;
  QListWidget* page_items_ = nullptr;
  QListWidget* free_items_ = nullptr;
  QPushButton* to_page_ = nullptr;
  QPushButton* to_free_ = nullptr;
  QPushButton* save_ = nullptr;
};

}  // namespace kestrin::editors
