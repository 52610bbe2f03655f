// The two article windows: unpublished articles (inspect, filter, re-mark,
// delete) and published articles (browse by plan, date or title; send again).
#pragma once

#include <QDialog>

#include <initializer_list>

#include "gui/article_model.h"
#include "gui/grid_script.h"

class QCheckBox;
class QComboBox;
class QDateTimeEdit;
class QLineEdit;
class QRadioButton;
class QTableView;

namespace kestrin::storage {
class Database;
}

namespace kestrin::gui {

// Fixed row heights, tinted alternate rows, whole-row selection: what every
// article grid shares (fixed heights keep a million rows cheap to lay out).
void ConfigureArticleGrid(QTableView* view);
// Column widths of an article grid: the given columns share the room the
// window leaves (they stretch with it); the others are as wide as their
// title and usual contents need. The grid's model is an ArticleModel.
void FitColumns(QTableView* view, std::initializer_list<int> stretching);

class UnpublishedWindow : public QDialog {
  Q_OBJECT
 public:
  UnpublishedWindow(storage::Database& db, GridScript script, QWidget* parent = nullptr);

  ArticleModel* model() const { return model_; }
  QTableView* grid() const { return grid_; }
  void SetScript(GridScript script);

  // The actions of the buttons (also reachable from tests).
  void MarkProcessed();     // 标记为已处理
  void ClearProcessed();    // 取消处理标记
  void DeleteSelected();    // 删除选中文章
  void MarkSent();          // 标记为已发送
  void ClearAll();          // 清空全部
  // Posts in doubt among the selected rows, after asking: 确认已发布 (the
  // target has them: published) and 重新发送 (back into the queue).
  void SettlePosted();
  void SendInDoubtAgain();

 private:
  void ApplyFilter(const storage::ArticleFilter& filter);
  void Mark(const storage::FlagChange& change);
  void SettleInDoubt(bool posted);
  void FinishChange();
  void ShowCurrentRow();

  storage::Database& db_;
  ArticleModel* model_;
  QTableView* grid_;
  QRadioButton *all_, *pending_, *processed_;
  QComboBox *plan_, *error_;
  QCheckBox *sensitive_, *select_all_;
  QLineEdit *title_, *link_;
};

class PublishedWindow : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kPlanRowLimit = 100;

  PublishedWindow(storage::Database& db, GridScript script, QWidget* parent = nullptr);

  ArticleModel* model() const { return model_; }
  QTableView* grid() const { return grid_; }
  void SetScript(GridScript script);

  void FilterByPlan();    // 所属方案
  void Browse();          // 浏览: by date range
  void Find();            // 查找: by title keyword
  void DeleteSelected();  // 删除文章
  void SendAgain();       // 标记重发, after a question naming how many rows
  void ClearAll();        // 清空记录

 private:
  std::optional<int64_t> ChosenPlan() const;
  void FinishChange();

  storage::Database& db_;
  ArticleModel* model_;
  QTableView* grid_;
  QComboBox* plan_;
  QDateTimeEdit *from_, *to_;
  QLineEdit* keyword_;
  QCheckBox* select_all_;
};

}  // namespace kestrin::gui
