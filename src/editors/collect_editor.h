// The collection rule editor: the tree of collection rules on the left; on
// the right eight pages over the columns of the chosen rule_c row. Fields
// write into the row as they change; 确定 and 应用 store it. Leaving a field
// cleans and checks it; four fields (download extensions, address attribute
// names, download patterns, file attribute names) are checked again, in that
// order, before the row is stored and before the window closes. Leaving one
// of the list fields marks the list as changed: 确定 then drops the queued
// articles not yet published, after asking.
#pragma once

#include <QDialog>

#include <cstdint>
#include <functional>
#include <vector>

#include "editors/collect_field_checks.h"
#include "editors/rule_tester.h"
#include "editors/step_test_request.h"
#include "storage/rule_save.h"

class QButtonGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QTabWidget;
class QTimer;
class QToolButton;

namespace kestrin::storage {
class Database;
}

namespace kestrin::widgets {
class HelpWindow;
}

namespace kestrin::widgets {
class MemoEdit;
}

namespace kestrin::editors {

class CollectPagesPage;
class StepTestRunner;
class DataItemsPage;
class GroupTree;
class TidyGroupsPage;

class CollectEditor : public QDialog {
  Q_OBJECT
 public:
  CollectEditor(storage::Database& db, int& remembered, QWidget* parent = nullptr);
  ~CollectEditor() override;

  GroupTree* tree() const { return tree_; }
  int64_t current_id() const { return has_row_ ? row_.id : 0; }
  const storage::CollectRow& row() const { return row_; }
  // The list-changed mark: set when a list field is left, cleared by 确定's
  // drop of the unpublished articles.
  bool list_changed() const { return list_changed_; }

  // Writes the row; a database error is shown and gives false. The pages of
  // data items, collection pages and tidy groups call it for their commands.
  bool SaveRow();

  void Ok();
  void Apply();
  void Cancel();
  // "登录获取Cookies".
  void LoginForCookies();
  // Runs the four verified fields' checks in their order; false at the
  // first that fails (its page in front, the field focused, its text
  // selected).
  bool RunFieldChecks();
  // The help text of a "?" icon, by its title.
  static QString HelpText(const QString& title);

  // Runs a step test; null: the buttons say step tests are not available.
  StepTestHook step_test_hook;
  // Runs the step tests with `runner` (which must outlive the editor's use
  // of it): the buttons ask it, its information window belongs to this
  // editor and opens beside it, a refused tidy row is focused, and an
  // online test's move to the next list address is taken into the row.
  void UseStepTests(StepTestRunner& runner);
  // An online list test ended: the list position it stored (the rotated
  // address list, the automatic list's next number or its end) replaces the
  // row's, unless the field was changed meanwhile; the next test and the
  // next save then go on from there.
  void TakeStoredListPosition();
  // Opens the embedded browser on the login address for kind "cj", which
  // fills the cookies (set so by the editor; tests put their own); null: the
  // button says the browser is not available.
  std::function<void(const QString& url)> open_browser;
  // Shows a help text; null: the editor's own help window.
  std::function<void(const QString& title, const QString& text)> show_help;
  // Where the rule tester's source dialog fetches pages ("测试工具").
  TestSourceFetch tester_fetch;

  // The three pages of composite columns.
  DataItemsPage* data_items() const { return data_items_; }
  CollectPagesPage* collect_pages() const { return collect_pages_; }
  TidyGroupsPage* tidy_groups() const { return tidy_groups_; }
  // Shows the tidy group page with the cell of row `row` (from 1) in focus:
  // where a tidy group test found an empty 原文代码.
  void FocusTidyRow(int row);

  // The page of a field by the field's object name (tests and the checks).
  QWidget* PageOf(QWidget* field) const;

 public slots:
  void done(int result) override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* BuildBasicPage();
  QWidget* BuildListPage();
  QWidget* BuildPagingPage();
  QWidget* BuildDownloadPage();
  QWidget* BuildLoginPage();
  // Puts the three pages of composite columns in their placeholders' place.
  void PlugCompositePages();
  // A composite page's tab: its help icon above a placeholder.
  QWidget* CompositeTab(QWidget* parent, QWidget** placeholder, const char* help_title);
  void ReloadCompositePages();

  widgets::MemoEdit* Memo(QWidget* page, const char* name, std::string storage::CollectRow::*column, int height = 0);
  QSpinBox* Number(QWidget* page, const char* name, int low, int high, int storage::CollectRow::*column);
  QLineEdit* DigitField(QWidget* page, const char* name, std::string storage::CollectRow::*column);
  QCheckBox* Check(QWidget* page, const char* name, const QString& caption, bool storage::CollectRow::*column);
  QToolButton* HelpButton(QWidget* page, const char* title);
  QLabel* ProblemLabel(QWidget* page, widgets::MemoEdit* memo, PatternField field);
  QPushButton* StepButton(QWidget* page, StepTest test, const char* name);

  // Pagination is set while 正文 keeps only its first match: the purple
  // hint above the buttons shows it (not blocking a save).
  bool ContentKeepsFirst() const;
  // How the rule renders its article pages, as the fields show it now.
  net::RenderWish ArticleRenderWish() const;
  bool UpdateContentHint();
  // Pagination switched on: a 正文 without a pattern yet keeps every match.
  void BodyTakesEveryPage();

  void LoadRecord(int64_t id);
  void ShowRow();
  void RecordSwitched();
  void ShowGetall();
  void ShowPaging();
  void FillLoginAddress();
  void Edited();
  void SetMemo(widgets::MemoEdit* memo, const std::string& text);
  // Processing when a field is left.
  void LeaveMarkerField(widgets::MemoEdit* memo, bool list_field);
  void LeaveTrimmedField(widgets::MemoEdit* memo, bool list_field);
  bool LeaveVerifiedField(widgets::MemoEdit* memo);
  void LeaveDigitField(QLineEdit* field);
  void FocusField(QWidget* field, int line = -1);
  void RunStepTest(StepTest test);
  void UpdateProblems();
  void Help(const QString& title);

  storage::Database& db_;
  storage::CollectRow row_;
  bool has_row_ = false;
  bool dirty_ = false;
  bool showing_ = false;
  bool list_changed_ = false;
  bool valid_ = true;     // the validity mark of the last check run
  bool leaving_ = false;  // a leave check is showing its message

  GroupTree* tree_ = nullptr;
  QLabel* name_ = nullptr;
  QTabWidget* pages_ = nullptr;
  QTabWidget* paging_ = nullptr;  // 逻辑方式, 采集方式
  QWidget* data_items_page_ = nullptr;
  QWidget* collect_pages_page_ = nullptr;
  QWidget* tidy_page_ = nullptr;
  DataItemsPage* data_items_ = nullptr;
  CollectPagesPage* collect_pages_ = nullptr;
  TidyGroupsPage* tidy_groups_ = nullptr;
  // 基本设置
  QCheckBox *compresspage_ = nullptr, *getall_ = nullptr, *getrandom_ = nullptr;
  QButtonGroup *charset_ = nullptr, *sort_ = nullptr;
  QSpinBox *getnum_ = nullptr, *accessdelay_ = nullptr, *len_t_ = nullptr, *lentl_ = nullptr;
  QCheckBox *renderlist_ = nullptr, *renderpage_ = nullptr, *renderpics_ = nullptr;
  QLineEdit* renderwait_ = nullptr;
  QSpinBox *rendersettle_ = nullptr, *rendertime_ = nullptr;
  widgets::MemoEdit* urlattr_ = nullptr;
  // 列表设置
  widgets::MemoEdit *urllist_ = nullptr, *urlautolist_ = nullptr, *rllist_ = nullptr, *rllisttitle_ = nullptr,
           *urlfile_ = nullptr;
  QLineEdit *autoliststart_ = nullptr, *autolistend_ = nullptr;
  QSpinBox* autostep_ = nullptr;
  QCheckBox* autolist_ = nullptr;
  // 正文分页
  QCheckBox *logic_flag_ = nullptr, *collect_flag_ = nullptr;
  QCheckBox *logic_post_ = nullptr, *collect_post_ = nullptr;  // never shown
  widgets::MemoEdit *subpagerl2_ = nullptr, *subpageurl2_ = nullptr, *subpagecode_ = nullptr, *subpageendcode_ = nullptr;
  QLineEdit *subpagestart_ = nullptr, *subpageend_ = nullptr;
  QSpinBox* subpagestep_ = nullptr;
  widgets::MemoEdit *rlpage_ = nullptr, *rlpageurl_ = nullptr, *urlpage_ = nullptr;
  QWidget *logic_help_ = nullptr, *collect_help_ = nullptr;
  // 文件下载
  QCheckBox* down_ = nullptr;
  widgets::MemoEdit *filetype_ = nullptr, *filedownurl_ = nullptr, *filedownsign_ = nullptr;
  // 登录设置
  widgets::MemoEdit *urllogin_ = nullptr, *lgcookies_ = nullptr;
  QPushButton* login_ = nullptr;

  // Pattern fields with the red line under them.
  struct Problem {
    widgets::MemoEdit* memo;
    QLabel* label;
    PatternField field;
  };
  std::vector<Problem> problems_;
  QTimer* problem_timer_ = nullptr;

  // The list position as saved for the online test running; compared with
  // the row when it ends.
  struct SavedListPosition {
    bool pending = false;
    std::string Urllist, autoliststart;
    bool autolist = false;
  } list_test_;

  QLabel* content_hint_ = nullptr;
  bool content_hint_told_ = false;  // 确定 kept the window open once for it

  widgets::HelpWindow* help_ = nullptr;
  QPushButton *ok_ = nullptr, *cancel_ = nullptr, *apply_ = nullptr;
};

}  // namespace kestrin::editors
