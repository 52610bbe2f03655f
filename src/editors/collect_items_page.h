// The collection rule editor's "数据项" page: the rule's data items as a check
// list beside the editors of the selected item. Each item keeps its pattern
// in `userpararule` and its options in `userparaflag` under its name; the
// page rewrites those blocks and `userparaname` and saves the row.
#pragma once

#include <QWidget>

#include <functional>

#include "editors/step_test_request.h"
#include "storage/rule_save.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QToolButton;

namespace kestrin::widgets {
class MemoEdit;
}

namespace kestrin::editors {


class DataItemsPage : public QWidget {
  Q_OBJECT
 public:
  DataItemsPage(storage::CollectRow& row, std::function<bool()> save_row, QWidget* parent = nullptr);
  ~DataItemsPage() override;

  // Shows the row's items again with empty editors (another rule).
  void Reload();

  // The commands.
  void AddItem();
  bool SaveItem();
  void DeleteItems();
  void SelectItem(int index);

  QListWidget* list() const { return list_; }

 signals:
  void changed();
  void stepTestRequested(const editors::StepTestRequest& request);

 private:
  void ClearEditors();
  void FillEditors();
  void EnableEditors();
  void ReloadTidyChoices();
  void UpdateDeleteButton();
  void OptionClicked(QCheckBox* box);
  void CheckTyped(QLineEdit* field, bool extension);
  void RequestTest();
  bool SaveItemNow();

  storage::CollectRow& row_;
  std::function<bool()> save_row_;
  int current_ = -1;       // selected list entry
  QString current_name_;   // its name as last loaded or saved
  bool filling_ = false;
  bool saving_ = false;  // a message box of a save takes the focus

  QListWidget* list_ = nullptr;
  QPushButton* add_ = nullptr;
  QPushButton* delete_ = nullptr;
  QLineEdit* name_ = nullptr;
  widgets::MemoEdit* pattern_ = nullptr;
  QToolButton* marker_ = nullptr;
  QPushButton* test_ = nullptr;
  QComboBox* tidy_ = nullptr;
  QCheckBox* multiple_ = nullptr;
  QCheckBox* has_files_ = nullptr;
  QCheckBox* file_url_ = nullptr;
  QCheckBox* rewrite_ = nullptr;
  QLineEdit* extension_ = nullptr;
  QPushButton* save_ = nullptr;
};

}  // namespace kestrin::editors
