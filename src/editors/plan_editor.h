// The plan editor: the plan tree on the left; on the right the plan's rules
// and local options (page "一般") and its timetable (page "定时").
#pragma once

#include <QDialog>
#include <QTime>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "storage/tree_store.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTabWidget;
class QTimeEdit;

namespace kestrin::storage {
class Database;
}

namespace kestrin::editors {

class GroupTree;
class RuleChooser;

// A plan's timetable as the "定时" page shows it.
struct Timetable {
  QTime start, end;
  bool end_of_day = false;  // the window ends with the day ("24:00"); `end` is not used then
  std::array<bool, 7> days{};  // Sunday first
};
// The column text for a timetable: the block "autotime" around
// start + ";" + end + ";," + every ticked day's number and a comma; the end
// of the day is written "24:00".
std::string TimetableText(const Timetable& t);
// Reads the column; nullopt unless the block holds exactly three pieces.
// A piece that is no valid time reads as `now`; an end of "24:00" (or
// "24:00:00") is the end of the day.
std::optional<Timetable> ParseTimetable(const std::string& column, const QTime& now);
// Why a timetable can never be open (empty when it can).
QString TimetableProblem(const Timetable& t);

class PlanEditor : public QDialog {
  Q_OBJECT
 public:
  struct Hooks {
    std::function<void()> reload_plans;          // the main window's plan tree
    std::function<void(int64_t)> plan_deleted;   // before its row goes
  };
  PlanEditor(storage::Database& db, int& remembered, Hooks hooks, QWidget* parent = nullptr);

  GroupTree* tree() const { return tree_; }
  RuleChooser* chooser(storage::TreeKind kind) const;
  // The plan being edited (0: none) and its pending values.
  int64_t current_id() const { return has_row_ ? row_.id : 0; }
  const storage::PlanRow& row() const { return row_; }
  bool dirty() const { return dirty_; }

  // The buttons.
  void Ok();
  void Apply();
  void Cancel();

 protected:
  void reject() override;

 private:
  QWidget* BuildGeneralPage();
  QWidget* BuildTimePage();
  void LoadRecord(int64_t id);
  void ShowRow();
  void LoadTimetable();
  void EnableTimetable();
  Timetable ShownTimetable() const;
  bool SaveRecord(bool with_timetable);
  void Edited();
  void RuleChosen(storage::TreeKind kind, int64_t id);
  void Browse();

  storage::Database& db_;
  Hooks hooks_;
  storage::PlanRow row_;
  bool has_row_ = false;
  bool dirty_ = false;
  bool showing_ = false;

  GroupTree* tree_ = nullptr;
  QLabel* name_ = nullptr;
  QTabWidget* pages_ = nullptr;
  RuleChooser *rulecj_ = nullptr, *rulemg_ = nullptr, *rulepost_ = nullptr;
  QSpinBox* plandelay_ = nullptr;
  QLineEdit* prename_ = nullptr;
  QRadioButton *post_first_ = nullptr, *upload_first_ = nullptr;
  QCheckBox *forcepost_ = nullptr, *selfchk_ = nullptr, *deldownfile_ = nullptr;
  QLineEdit* filepath_ = nullptr;
  QComboBox *chkmode_ = nullptr, *ymdir_ = nullptr;
  QCheckBox* istime_ = nullptr;
  QTimeEdit *start_ = nullptr, *end_ = nullptr;
  QCheckBox* end_of_day_ = nullptr;
  std::array<QCheckBox*, 7> days_{};
  QPushButton *ok_ = nullptr, *cancel_ = nullptr, *apply_ = nullptr;
};

}  // namespace kestrin::editors
