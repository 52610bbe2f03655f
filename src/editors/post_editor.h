// The publish rule editor: the tree of publish rules on the left; on the
// right six pages over the columns of the chosen rule_post row. The
// parameter grid of "发布项" keeps its own working copy of `paralist` and is
// written by its "保存" (or when the focus leaves it).
#pragma once

#include <QDialog>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "storage/rule_save.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTableWidget;
class QTabWidget;

namespace kestrin::storage {
class Database;
}
namespace kestrin::net {
class FtpWorker;
}
namespace kestrin::run {
class LogSink;
class RunState;
}

namespace kestrin::widgets {
class MemoEdit;
}

namespace kestrin::editors {

class GroupTree;

// The grid's rows as (data item name, parameter name) pairs.
using ParamRows = std::vector<std::pair<QString, QString>>;
// The rows of a stored `paralist`: one per line, the text before the first
// "=" and the value that name first has in the list.
ParamRows ParseParamList(const QString& paralist);
// The first failing row of the grid: its message, row (from 0) and column
// (0 name, 1 parameter); row -1 when every row passes.
struct ParamProblem {
  QString message;
  int row = -1;
  int column = 0;
};
ParamProblem CheckParamRows(const ParamRows& rows);
// The column text of passing rows: "name=parameter" lines, CR LF, trimmed.
QString ParamListText(const ParamRows& rows);
// The language modes a translation service lists, with their captions
// (0 "不翻译" first).
std::vector<std::pair<int, QString>> LanguageEntries(int service);

class PostEditor : public QDialog {
  Q_OBJECT
 public:
  PostEditor(storage::Database& db, int& remembered, QWidget* parent = nullptr);
  ~PostEditor() override;

  GroupTree* tree() const { return tree_; }
  int64_t current_id() const { return has_row_ ? row_.id : 0; }
  const storage::PostRow& row() const { return row_; }

  void Ok();
  void Apply();
  void Cancel();
  // The grid's "保存"; false when a row failed its check.
  bool SaveGrid();
  // "文章标题", "获取登录Cookies", "测试连接".
  void InsertTitleMarker();
  // Opens the embedded browser on the login address; its "获取独立cookies"
  // writes postcookies, "使用内置浏览器保存的cookies" empties it.
  void GetCookies();
  void TestFtp();
  bool ftp_test_running() const { return ftp_running_; }
  // The WordPress page's "测试连接": the address, login and rights.
  void TestWordPress();
  bool wordpress_test_running() const { return wp_running_; }
  // The program's cookie jar, which 测试连接 uses (without one: cookies.txt
  // beside a KS.db).
  void SetCookieJar(std::string path) { cookie_jar_path_ = std::move(path); }

 protected:
  void reject() override;

 private:
  QWidget* BuildBasicPage();
  QWidget* BuildItemsPage();
  QWidget* BuildParamsPage();
  QWidget* BuildTranslatePage();
  QWidget* BuildFtpPage();
  QWidget* BuildWebPage();
  QWidget* BuildWordPressPage();
  // Shows the pages of the rule's kind: the WordPress page, or those of the
  // form interface.
  void ShowKindPages();
  void LoadRecord(int64_t id);
  void ShowRow();
  void LoadGrid();
  ParamRows GridRows() const;
  void CellEdited(int row, int column);
  void MoveGridRow(int delta);
  bool SaveRecord();
  void CleanAndCheck();
  bool CheckName(QLineEdit* field, std::string storage::PostRow::*column);
  void Edited(bool enables_apply = true);
  void ShowLanguages();
  void EnableReply();
  void EnableLogin();
  void EnableProxy();
  void FtpTestDone(int result, const QString& server);

  storage::Database& db_;
  storage::PostRow row_;
  bool has_row_ = false;
  bool dirty_ = false;
  bool showing_ = false;
  bool grid_dirty_ = false;
  bool grid_loading_ = false;

  GroupTree* tree_ = nullptr;
  QLabel* name_ = nullptr;
  QTabWidget* pages_ = nullptr;
  // 基本设置
  QLineEdit *urlpost_ = nullptr, *urlchk_ = nullptr, *urlfile_ = nullptr, *urlreply_ = nullptr;
  QComboBox* codepage_ = nullptr;
  QCheckBox *isreply_ = nullptr, *isubb_ = nullptr, *iscrlf_ = nullptr, *iscut_ = nullptr;
  QButtonGroup* ymupdir_ = nullptr;
  QLabel* urlpost_label_ = nullptr;
  QLabel* ymupdir_label_ = nullptr;
  QLineEdit *len_t_s_ = nullptr, *len_t_l_ = nullptr, *len_c_s_ = nullptr, *len_c_l_ = nullptr;
  // 发布项
  QLineEdit *ptitle_ = nullptr, *pcontent_ = nullptr, *puser_ = nullptr, *ppsw_ = nullptr;
  QLineEdit *psurl_ = nullptr, *pfiles_ = nullptr;
  QTableWidget* grid_ = nullptr;
  QPushButton *grid_add_ = nullptr, *grid_del_ = nullptr, *grid_up_ = nullptr, *grid_down_ = nullptr;
  QPushButton* grid_save_ = nullptr;
  // 参数取值, 语言翻译
  widgets::MemoEdit *userlist_ = nullptr, *para1_ = nullptr, *transparas_ = nullptr;
  QButtonGroup* transmod_ = nullptr;
  QComboBox* translang_ = nullptr;
  // FTP设置
  QCheckBox *ftp_ = nullptr, *ftppasv_ = nullptr;
  QLineEdit *ftpserver_ = nullptr, *ftpport_ = nullptr, *ftpuser_ = nullptr, *ftppsw_ = nullptr;
  QLineEdit *pathfile_ = nullptr, *ftpdelay_ = nullptr;
  QComboBox* ftpisproxy_ = nullptr;
  QLineEdit *proxyurl_ = nullptr, *proxyport_ = nullptr, *proxyuser_ = nullptr, *proxypwd_ = nullptr;
  QPushButton* ftptest_ = nullptr;
  QLabel* ftpresult_ = nullptr;
  // 模拟Web发布
  QCheckBox* isloginpost_ = nullptr;
  QLineEdit *postaddurl_ = nullptr, *postokcode_ = nullptr;
  widgets::MemoEdit* postcookies_ = nullptr;
  QPushButton* cookies_ = nullptr;

  // 发布方式, WordPress
  QComboBox* postkind_ = nullptr;
  QWidget* wp_page_ = nullptr;
  QLineEdit *wpurl_ = nullptr, *wpuser_ = nullptr, *wppsw_ = nullptr, *wptimeitem_ = nullptr;
  QLineEdit *wpcatitem_ = nullptr, *wptagitem_ = nullptr, *wpauthor_ = nullptr;
  QLineEdit *wptitleitem_ = nullptr, *wpcontentitem_ = nullptr, *wpexcerptitem_ = nullptr;
  QComboBox* wpstatus_ = nullptr;
  widgets::MemoEdit *wpcategories_ = nullptr, *wptags_ = nullptr;
  QCheckBox* wpslug_ = nullptr;
  QPushButton* wptest_ = nullptr;
  QLabel* wpresult_ = nullptr;
  std::thread wp_thread_;
  std::atomic<bool> wp_running_{false};
  // The test's stop flag: closing the window stops the test's request
  // instead of waiting for its time-out.
  std::shared_ptr<run::RunState> wp_state_;
  std::string cookie_jar_path_;

  QPushButton *ok_ = nullptr, *cancel_ = nullptr, *apply_ = nullptr;
  QMetaObject::Connection focus_watch_;

  // The connection test runs on a thread of its own with its own worker.
  std::unique_ptr<run::LogSink> ftp_log_;
  std::unique_ptr<net::FtpWorker> ftp_worker_;
  std::thread ftp_thread_;
  std::atomic<bool> ftp_running_{false};
};

}  // namespace kestrin::editors
