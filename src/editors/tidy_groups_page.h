// The collection rule editor's "数据整理" page: the rule's tidy groups
// (`zhengliname`, one block each in `zhengliitem`) with the selected group's
// replace rules in a grid. Cells are edited in the field editor.
#pragma once

#include <QWidget>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "editors/step_test_request.h"
#include "storage/rule_save.h"

class QLineEdit;
class QListWidget;
class QPushButton;
class QTableWidget;
class QToolButton;

namespace kestrin::editors {

class TidyGroupsPage : public QWidget {
  Q_OBJECT
 public:
  TidyGroupsPage(storage::CollectRow& row, std::function<bool()> save_row, QWidget* parent = nullptr);
  ~TidyGroupsPage() override;

  // Shows the row's groups again with an empty grid (another rule).
  void Reload();

  void SelectGroup(int index);
  void AddGroup();
  void CopyGroup();
  void DeleteGroup();
  bool SaveGroup();
  void ImportGroup();
  void ExportGroup();
  // Row commands of the grid.
  void AddRow();
  void DeleteRow();
  void MoveRow(int by);
  // Appends the rows of preset action zl_<number>.
  void AddPreset(int number);
  // The "..." button of a cell: the field editor in mode column + 1.
  void EditCell(int row, int column);

  // The grid's rows as shown (原文代码, 替换为).
  std::vector<std::pair<QString, QString>> Rows() const;

  QListWidget* groups() const { return groups_; }
  QTableWidget* grid() const { return grid_; }

 signals:
  void changed();
  void stepTestRequested(const editors::StepTestRequest& request);

 private:
  void ShowRows(const std::vector<std::pair<QString, QString>>& rows);
  void AppendRow(const QString& old_text, const QString& new_text);
  void SetCell(int row, int column, const QString& text);
  void ClearGroup();
  void GridEdited();
  void RequestTest();
  bool SaveGroupNow();

  storage::CollectRow& row_;
  std::function<bool()> save_row_;
  int current_ = -1;
  QString current_name_;
  bool saving_ = false;

  QListWidget* groups_ = nullptr;
  QLineEdit* name_ = nullptr;
  QTableWidget* grid_ = nullptr;
  QPushButton* save_ = nullptr;
  QToolButton* presets_ = nullptr;
  QPushButton* test_ = nullptr;
};

}  // namespace kestrin::editors
